// The shared brute-force language reference, under the name the table
// tests use.
#pragma once

#include "support/language_reference.h"

namespace kestrum::parse_table::test_support {
using kestrum::test_support::languages;
using kestrum::test_support::Str;
}  // namespace kestrum::parse_table::test_support
