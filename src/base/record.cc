#include "base/record.h"

namespace kestrum {

std::string record_bool_error(std::uint8_t found) {
  return "invalid u8 while decoding bool, expected 0 or 1, found " +
         std::to_string(found);
}

std::string record_option_tag_error(std::uint8_t found) {
  return "tag for enum is not valid, found " + std::to_string(found);
}

std::string record_variant_error(std::uint32_t index, std::string_view expected) {
  std::string out = "invalid value: integer `" + std::to_string(index) +
                    "`, expected ";
  out += expected;
  return out;
}

std::string record_variant_range(std::uint32_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

}  // namespace kestrum
