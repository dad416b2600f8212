// The record form of a DWA inside larger saved records (base/record.h).
//
// Either the pooled record DWASerde, written field by field:
//   token_sets   sequence of sequences of [first, last] u32 pairs
//   weights      sequence of (full bool, sequence of (first TSID, last TSID,
//                token-set index) u32 triples)
//   states       sequence of (sequence of (label i32, target u32, weight
//                index u32) triples ascending by label, optional u32 final
//                weight index)
//   start_state  u32
// or, while the calling thread's external switch is on, the single byte 0:
// the saved-constraint serialiser stores its automata in their own
// sections and turns the switch on around encoding and decoding its core
// record (set_external_serde returns the previous value to restore).
//
// Reading rejects token sets whose ranges are not ascending with gaps,
// reversed ranges, weight ranges out of order or overlapping, touching
// weight ranges with equal token sets, TSID ranges reaching the TSID that
// marks the full weight, and targets or a start state outside the automaton
// (stored records never hold them). An out-of-range weight or token-set
// index stands for the empty weight or an empty set, as stored records of
// older writers rely on; an empty set makes its weight range drop out.
#pragma once

#include "base/record.h"
#include "weighted_automata/dwa.h"

namespace kestrum::weighted_automata {

// Sets the calling thread's switch; returns the previous value.
bool set_external_serde(bool enabled);
bool external_serde_enabled();

namespace dwa_record_internal {
void write_counted(RecordSizeCounter& s, const DWA& dwa);
void write_bytes(ByteWriter& s, const DWA& dwa);
bool read(RecordDecoder& d, DWA& out);
}  // namespace dwa_record_internal

}  // namespace kestrum::weighted_automata

namespace kestrum {

template <>
struct RecordCodec<weighted_automata::DWA> {
  static constexpr std::size_t min_size = 1;
  template <class Sink>
  static void encode(Sink& s, const weighted_automata::DWA& dwa) {
    if constexpr (std::is_same_v<Sink, RecordSizeCounter>) {
      weighted_automata::dwa_record_internal::write_counted(s, dwa);
    } else {
      weighted_automata::dwa_record_internal::write_bytes(s, dwa);
    }
  }
  static bool decode(RecordDecoder& d, weighted_automata::DWA& out) {
    return weighted_automata::dwa_record_internal::read(d, out);
  }
};

}  // namespace kestrum
