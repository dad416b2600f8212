// Observation partitions: for one terminal, the classes of physical
// tokenizer states that no byte string can tell apart by the two answers
// "has the terminal matched" and "can it still match". Caches keyed by
// lexer state that only care about one terminal share one entry per class.
//
//   exact_terminal_observation_partition
//       exact, by partition refinement: over the terminal's scalar dispatch
//       component when it has one (other live states get classes of their
//       own), else over the terminal-projected configurations of every
//       state; bounded by states or configurations and by transitions or
//       member steps
//   terminal_residual_coordinate_observation_partition
//       cheap, from the terminal's residual coordinates: states with the
//       same live local state share a class
//
// Class 0 holds the states where the terminal is dead; other classes count
// from 1. Both read the tokenizer only and may run in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace kestrum::tokenizer {

struct TerminalObservationPartition {
  std::vector<uint32_t> classes;  // one per physical state
  size_t configs = 0;             // component states or interned configurations
  size_t rounds = 0;              // refinement passes (0 on the scalar path)
};

struct ResidualObservationPartition {
  std::vector<uint32_t> classes;  // one per physical state
  size_t configs = 0;             // local states used plus fresh ids
  bool merges = false;            // some local state stands for two states
};

// None with virtual runtimes, an out-of-range terminal, a zero budget or a
// budget exceeded.
std::optional<TerminalObservationPartition> exact_terminal_observation_partition(const Tokenizer& tok,
                                                                                 uint32_t terminal,
                                                                                 size_t max_states,
                                                                                 size_t max_transitions);
// None without residual coordinates for the terminal or with a coordinate
// beyond its DFA.
std::optional<ResidualObservationPartition> terminal_residual_coordinate_observation_partition(const Tokenizer& tok,
                                                                                               uint32_t terminal);

}  // namespace kestrum::tokenizer
