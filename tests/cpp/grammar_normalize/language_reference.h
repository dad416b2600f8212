// The shared brute-force language reference, under the name the table
// tests use.
#pragma once

#include "support/language_reference.h"

namespace kestrum::grammar_normalize::test_support {
using kestrum::test_support::languages;
using kestrum::test_support::Str;
}  // namespace kestrum::grammar_normalize::test_support
