#pragma once
// The entry functions of the remote-management fuzz targets. Both libFuzzer programs and the
// corpus test in the default build call them, so `make test` runs the same code as a fuzzing
// session. They reach no network and no session; callers point the key table at a temporary
// folder first (a handler may read or write the files it names).

#include <cstddef>
#include <cstdint>

namespace remotefuzz {

// First byte: bit 0 wraps the rest in base64 (so the JSON inside is what varies), bit 1 picks the
// notify websocket's frame parser, else the database request's frame handler; the rest: one frame.
int websocketFrameOneInput(const std::uint8_t* data, std::size_t size);
// First byte: bit 0 wraps the rest in base64; the rest: one pulled reply, read as a channel-server
// reply (and its payload as XML items and JSON) and as a dashboard database answer.
int pulledPayloadOneInput(const std::uint8_t* data, std::size_t size);

}  // namespace remotefuzz
