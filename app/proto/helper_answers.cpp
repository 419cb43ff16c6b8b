/*
 * Instantiates the codec members that the helper answer records declare in their header.
 */
#include "app/proto/helper_answers.h"

#include "app/proto/record_codec.h"

namespace tovrin::app {

TOVRIN_PROTO_DEFINE_RECORD(WindowRect)
TOVRIN_PROTO_DEFINE_RECORD(SourceInfo)
TOVRIN_PROTO_DEFINE_RECORD(SourceList)
TOVRIN_PROTO_DEFINE_RECORD(Probe)

}  // namespace tovrin::app
