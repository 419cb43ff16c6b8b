/*
 * Declares the reader that turns a JSON value into a RecordSpec.
 */
#pragma once

#include <optional>

#include "stream/src/json_io.h"
#include "stream/src/live/record/record_spec.h"

namespace tovrin::stream {

std::optional<RecordSpec> read_record_spec(const Json& value, const RepeatedKeys& repeated);

}  // namespace tovrin::stream
