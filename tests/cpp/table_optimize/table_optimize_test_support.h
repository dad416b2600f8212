// Names every table-optimization test uses: the table and grammar types,
// and the grammar and hand-written table helpers of the parse-table tests.
#pragma once

#include "support/lr_test_support.h"

namespace kestrum::table_optimize {

using namespace ::kestrum::parse_table;
using namespace ::kestrum::grammar_normalize;
namespace lr_test = ::kestrum::parse_table::lr_test;

using lr_test::Gotos;
using lr_test::make_grammar;
using lr_test::Row;
using lr_test::ScopedEnv;
using lr_test::table_of;

}  // namespace kestrum::table_optimize
