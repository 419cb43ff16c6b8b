#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "native/src/call_list.h"
#include "native/src/wire_codec.h"

namespace tovrin::native {

enum class CallKind { Sync, Async };

/// A decoded call, ready to run its body; returns the whole result message (action 0 or 1).
using Job = std::function<Bytes()>;

struct CallEntry {
  std::string_view name;
  CallKind kind;
  bool fallible;
  bool streaming;
  /// Reads the call's parameters in order; the caller then checks the reading position.
  Job (*prepare)(Decoder&);
};

/// The call table in id order: id = position in the byte-wise order of the names, from 1.
const std::array<CallEntry, kCallCount>& call_table();
/// The entry of a call id, or null outside 1..47.
const CallEntry* find_call(std::int32_t id);

/// The content hash of this bridge version (the call table and the record layouts).
std::uint32_t content_hash();

/// The work of the two call exports, without the C boundary: both own `args` once called.
Bytes run_sync_call(std::int32_t id, std::uint8_t* args, std::int32_t length, std::int32_t written) noexcept;
void run_async_call(std::int32_t id, std::int64_t port, std::uint8_t* args, std::int32_t length,
                    std::int32_t written) noexcept;

}  // namespace tovrin::native
