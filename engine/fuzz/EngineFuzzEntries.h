#pragma once
// The entry functions of the engine-output fuzz targets. Both libFuzzer programs and the corpus
// test in the default build call them, so `make test` runs the same code as a fuzzing session.
// Neither touches the logger, the registry or the network.

#include <cstddef>
#include <cstdint>

namespace enginefuzz {

// First byte: column option; the rest: one or more output lines through the grammar, every record
// and the core output parser (transfer and link output).
int lineGrammarOneInput(const std::uint8_t* data, std::size_t size);
// First byte: engine status, account kind and run kind; the rest: one piece of error text through
// the core error parser (transfer and link runs) and the auxiliary-command parser.
int errorParserOneInput(const std::uint8_t* data, std::size_t size);

}  // namespace enginefuzz
