// Sparse rows: readers of the non-trivial value forms.
#include "parse_table/sparse_row.h"

namespace kestrum::parse_table {

bool SparseValueCodec<std::optional<Action>>::read(RecordDecoder& in,
                                                   std::optional<Action>& out) {
  auto tag = in.reader().read_u8();
  if (!tag) return in.fail_eof();
  if (*tag > 1) return in.fail(record_option_tag_error(*tag));
  if (*tag == 0) {
    out.reset();
    return true;
  }
  Action a;
  if (!Action::read_record(in, a)) return false;
  out = std::move(a);
  return true;
}

bool SparseValueCodec<GotoEntry>::read(RecordDecoder& in, GotoEntry& out) {
  auto target = in.reader().read_u32();
  if (!target) return in.fail_eof();
  auto flag = in.reader().read_u8();
  if (!flag) return in.fail_eof();
  if (*flag > 1) return in.fail(record_bool_error(*flag));
  out.target = *target;
  out.replace = *flag == 1;
  return true;
}

}  // namespace kestrum::parse_table
