#pragma once
// The entry function of the pulled-payload fuzz target. The libFuzzer program and the corpus test
// in the default build both call it, so `make test` runs the same code as a fuzzing session. It
// touches no network, logger or registry; paths are only looked up, never written.

#include <cstddef>
#include <cstdint>

namespace remotefuzz {

// First byte: which reader (reply body, backup-set payload, schedule payload, settings item,
// log-listing day file); the rest: the bytes a server or a day file would hand it.
int pulledRecordOneInput(const std::uint8_t* data, std::size_t size);

}  // namespace remotefuzz
