// The Lark importer end to end: small grammars with the flat grammar each
// lowers to, and real-world grammars from tests/data/lark that must import
// and lower. Terminal languages are checked by running sample strings
// through the byte automaton of each terminal's lexer expression.
#include "grammar_front/lark.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "finite_automata/nfa.h"
#include "grammar/grammar_def.h"
#include "grammar/lower.h"
#include "grammar/terminal_resolve.h"
#include "lexer/lexer_dfa.h"
#include "lexer_compiler/labeled_nfa.h"

namespace kestrum::grammar_front::lark {
namespace {

// The flat grammar as text: the start, one line per production (`lhs ->
// rhs`; named nonterminals by name, anonymous ones as #id, literal
// terminals quoted, other terminals as <name>), one `<name> terminal` line
// per non-literal terminal, then the ignore terminal.
std::string render_flat(const GrammarDef& d) {
  auto nt = [&](uint32_t id) {
    auto it = d.nonterminal_names.find(id);
    return it != d.nonterminal_names.end() ? it->second : "#" + std::to_string(id);
  };
  auto t = [&](uint32_t id) {
    const Terminal& term = d.terminals.at(id);
    if (const auto* lit = term.get_if<Terminal::Literal>()) return debug_quote(lit->bytes);
    return "<" + d.terminal_display_name(id) + ">";
  };
  std::string out = "start " + nt(d.start) + "\n";
  for (const Rule& r : d.rules) {
    out += nt(r.lhs) + " ->";
    for (const Symbol& s : r.rhs) out += " " + (s.is_terminal() ? t(s.id) : nt(s.id));
    out += "\n";
  }
  for (uint32_t id = 0; id < d.terminals.size(); ++id) {
    if (d.terminals[id].kind() != Terminal::Kind::Literal) out += t(id) + " terminal\n";
  }
  if (d.ignore_terminal) out += "ignore " + t(*d.ignore_terminal) + "\n";
  return out;
}

// Whether the byte automaton of `expr` accepts `input`.
bool expr_accepts(const lexer::Expr& expr, std::string_view input) {
  fa::NFA nfa;
  nfa.add_state();
  nfa.add_transition(0, 0, 1);
  nfa.states[1].is_accepting = true;
  auto dfa = lexer_compiler::compile_expression_labeled_nfa(nfa,
                                                            std::span<const lexer::Expr>(&expr, 1));
  EXPECT_TRUE(dfa.ok()) << dfa.error();
  if (!dfa.ok() || dfa->num_states() == 0) return false;
  const uint32_t start[1] = {0};
  auto cur = dfa->epsilon_closure(start);
  for (char ch : input) {
    if (cur.empty()) return false;
    cur = dfa->step_all(std::span<const uint32_t>(cur.data(), cur.size()), static_cast<uint8_t>(ch));
  }
  for (uint32_t s : cur) {
    if (!dfa->states()[s].finalizers.is_empty()) return true;
  }
  return false;
}

const lexer::Expr* terminal_expr(const GrammarDef& d, std::string_view name) {
  for (uint32_t id = 0; id < d.terminals.size(); ++id) {
    if (d.terminal_display_name(id) != name) continue;
    if (const auto* e = d.terminals[id].get_if<Terminal::Expr>()) return &e->expr;
  }
  return nullptr;
}

struct Sample {
  const char* terminal;
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
};

void check_samples(const GrammarDef& d, const std::vector<Sample>& samples, std::string_view what) {
  for (const Sample& s : samples) {
    const lexer::Expr* e = terminal_expr(d, s.terminal);
    ASSERT_NE(e, nullptr) << what << ": no expression terminal " << s.terminal;
    for (const std::string& in : s.accepted) {
      EXPECT_TRUE(expr_accepts(*e, in)) << what << ": " << s.terminal << " should accept " << debug_quote(in);
    }
    for (const std::string& in : s.rejected) {
      EXPECT_FALSE(expr_accepts(*e, in)) << what << ": " << s.terminal << " should reject " << debug_quote(in);
    }
  }
}

Result<GrammarDef> import_and_lower(std::string_view text) {
  KESTRUM_TRY(NamedGrammar g, parse_lark_to_named(text));
  return lower(g);
}

struct LowerCase {
  const char* text;
  const char* flat;
  std::vector<Sample> samples;
};

TEST(LarkImportTest, LowersToFlatGrammar) {
  const LowerCase cases[] = {
      {"start: NUMBER\nNUMBER: /[0-9]+/\n",
       "start start\n"
       "start -> NUMBER\n"
       "NUMBER -> <NUMBER>\n"
       "<NUMBER> terminal\n",
       {{"NUMBER", {"0", "12345"}, {"", "1a"}}}},
      // Repetition, optional parts, `~ n`, an ignore terminal.
      {"start: a+ | 'x' b?\na: 'a'\nb: ('b' | 'c') ~ 2\n%ignore WS\nWS: ' '\n",
       "start start\n"
       "#5 -> a\n"
       "#4 -> #5\n"
       "#4 -> #4 #5\n"
       "start -> #4\n"
       "#6 ->\n"
       "#6 -> b\n"
       "start -> \"x\" #6\n"
       "a -> \"a\"\n"
       "#7 -> \"b\"\n"
       "#7 -> \"c\"\n"
       "#9 -> #7\n"
       "#8 -> #9 #9\n"
       "b -> #8\n"
       "#3 -> <__IGNORE>\n"
       "<__IGNORE> terminal\n"
       "ignore <__IGNORE>\n",
       {{"__IGNORE", {" "}, {"", "  "}}}},
      // A terminal start: the whole language is the wrapper terminal.
      {"NUMBER: DIGIT+\nDIGIT: '0'..'9'\n",
       "start start\n"
       "start -> <start>\n"
       "<start> terminal\n",
       {{"start", {"7", "0123456789"}, {"", "x", "1 2"}}}},
      // Terminals built from internal terminals; literals in terminals.
      {"start: pair (',' pair)*\npair: KEY '=' VALUE\nKEY: /[a-z]+/\n"
       "VALUE: DIGIT+ | '\"' /[^\"]*/ '\"'\nDIGIT: '0'..'9'\n%ignore ' '",
       "start start\n"
       "#7 -> \",\"\n"
       "#8 -> pair\n"
       "#6 -> #7 #8\n"
       "#5 ->\n"
       "#5 -> #5 #6\n"
       "start -> pair #5\n"
       "pair -> KEY \"=\" VALUE\n"
       "KEY -> <KEY>\n"
       "VALUE -> <VALUE>\n"
       "#4 -> <__IGNORE>\n"
       "<KEY> terminal\n"
       "<VALUE> terminal\n"
       "<__IGNORE> terminal\n"
       "ignore <__IGNORE>\n",
       {{"VALUE", {"42", "\"\"", "\"a b\xC3\xA9\""}, {"", "4a", "\"a", "\"\"\""}},
        {"KEY", {"abc"}, {"", "A"}}}},
      // Special tokens, any byte, bounded repetition, optional group.
      {"start: @token(7) . 'x' ~ 1..2 [y]\ny: \"y\"",
       "start start\n"
       "#4 ->\n"
       "#5 -> \"x\"\n"
       "#3 -> #4\n"
       "#3 -> #5\n"
       "#6 -> #5 #3\n"
       "#2 -> #6\n"
       "#7 ->\n"
       "#7 -> y\n"
       "start -> <@token(7)> <.> #2 #7\n"
       "y -> \"y\"\n"
       "<@token(7)> terminal\n"
       "<.> terminal\n",
       {}},
      {"start: A | B\nA: 'a'..'c'\nB: @token(3)\n",
       "start start\n"
       "start -> A\n"
       "start -> B\n"
       "A -> <A>\n"
       "B -> <B>\n"
       "<A> terminal\n"
       "<B> terminal\n",
       {{"A", {"a", "b", "c"}, {"d", "", "ab"}}}},
      // %extend adds alternatives to a rule defined earlier.
      {"start: x\nx: 'a'\n%extend x: 'b' x\n",
       "start start\n"
       "start -> x\n"
       "x -> \"a\"\n"
       "x -> \"b\" x\n",
       {}},
      // Prefix, alias and two %ignore lines.
      {"?start: (\"a\" | \"b\")* -> s\n%ignore \" \"\n%ignore /\\t/",
       "start start\n"
       "#2 -> \"a\"\n"
       "#2 -> \"b\"\n"
       "start ->\n"
       "start -> start #2\n"
       "#1 -> <__IGNORE>\n"
       "<__IGNORE> terminal\n"
       "ignore <__IGNORE>\n",
       {{"__IGNORE", {" ", "\t"}, {"", " \t"}}}},
      // Escapes in literals reach the terminal bytes.
      {"start: ESC\nESC: '\\x41\\u00e9\\n' | \"\\\\\"",
       "start start\n"
       "start -> ESC\n"
       "ESC -> <ESC>\n"
       "<ESC> terminal\n",
       {{"ESC", {"A\xC3\xA9\n", "\\"}, {"A", "\\\\"}}}},
  };
  for (const LowerCase& c : cases) {
    auto d = import_and_lower(c.text);
    ASSERT_TRUE(d.ok()) << c.text << "\n" << d.error();
    EXPECT_EQ(render_flat(*d), c.flat) << c.text;
    check_samples(*d, c.samples, c.text);
  }
}

// Faults a user of real Lark grammars would meet, mended: escaped-string
// terminals keep their meaning, literal flags are flags, lookbehinds are
// refused instead of read as bytes.
TEST(LarkImportTest, CommonLarkIdioms) {
  auto d = import_and_lower(
      "start: STRING | KW\n"
      "STRING: /\"(\\\\.|[^\"\\\\])*\"/\n"
      "KW: \"select\"i\n"
      "i: \"x\"\n");
  ASSERT_TRUE(d.ok()) << d.error();
  check_samples(*d,
                {{"STRING", {"\"abc\"", "\"\"", "\"a\\\"b\""}, {"\"abc", "abc", "\"a\"b\""}},
                 {"KW", {"select", "SELECT", "SeLeCt"}, {"selec", "selectx", "x"}}},
                "idioms");
  auto refused = parse_lark_to_named("start: STRING\nSTRING: /\"(?<!\\\\)\"/\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("in STRING"), std::string::npos) << refused.error();
}

TEST(LarkImportTest, ErrorsAreGrammarParseErrors) {
  auto r = parse_lark_to_named("start: 'x' ~ 5..2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Grammar parse error: tilde max must be >= min");
  r = parse_lark_to_named("start: a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Grammar parse error: unknown Lark rule reference a");
}

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_SOURCE_DIR) + "/tests/data/lark/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DataCase {
  const char* file;
  // Terminals that stay tokens, and the ones used only inside others.
  std::set<std::string> root_terminals;
  std::set<std::string> internal_terminals;
  std::vector<Sample> samples;
};

std::set<std::string> flat_expression_terminals(const GrammarDef& d) {
  std::set<std::string> out;
  for (uint32_t id = 0; id < d.terminals.size(); ++id) {
    if (d.terminals[id].kind() != Terminal::Kind::Literal) out.insert(d.terminal_display_name(id));
  }
  return out;
}

TEST(LarkImportTest, RealWorldGrammars) {
  std::vector<DataCase> cases = {
      {"json.lark",
       {"ESCAPED_STRING", "SIGNED_NUMBER", "__IGNORE"},
       {"_STRING_INNER", "_CHAR", "_ESCAPE", "HEXDIGIT", "INT", "FRAC", "EXP", "DIGIT", "WS"},
       {{"ESCAPED_STRING",
         {"\"\"", "\"abc\"", "\"a\\\"b\"", "\"\\u00e9\\n\"", "\"\xC3\xA9\""},
         {"\"", "\"\\q\"", "\"\\u12\"", "\"a\nb\"", "abc"}},
        {"SIGNED_NUMBER",
         {"0", "-0", "12", "3.25", "-1e10", "6.02E+23", "1e-7"},
         {"", "01", "-", "1.", ".5", "1e", "+1"}}}},
      {"arithmetic.lark",
       {"NUMBER", "NAME", "__IGNORE"},
       {"DIGIT", "LETTER", "WS"},
       {{"NUMBER", {"1", "3.14", "2e10", "1.5E-3"}, {"", ".5", "1.", "e5"}},
        {"NAME", {"x", "_tmp1", "Foo_Bar"}, {"", "1x", "a-b"}}}},
      {"sql.lark",
       {"SELECT", "DISTINCT", "FROM", "AS", "INNER", "LEFT", "OUTER", "JOIN", "ON", "WHERE",
        "GROUP", "HAVING", "ORDER", "BY", "ASC", "DESC", "LIMIT", "OFFSET", "INSERT", "INTO",
        "VALUES", "UPDATE", "SET", "DELETE", "AND", "OR", "NOT", "IS", "NULL", "IN", "LIKE",
        "COMP_OP", "NAME", "INT", "DECIMAL", "STRING", "__IGNORE"},
       {"DIGIT", "COMMENT", "WS"},
       {{"STRING", {"''", "'abc'", "'it''s'"}, {"'", "'a'b'", "abc"}},
        {"COMP_OP", {"=", "<>", "!=", "<=", ">="}, {"==", "=<"}},
        {"__IGNORE", {" ", "\n\t ", "-- note"}, {"", "-", "x"}},
        {"SELECT", {"SELECT", "select"}, {"Select"}}}},
  };
  for (const DataCase& c : cases) {
    const std::string text = read_data(c.file);
    ASSERT_FALSE(text.empty()) << c.file;
    auto g = parse_lark_to_named(text);
    ASSERT_TRUE(g.ok()) << c.file << ": " << g.error();
    EXPECT_EQ(g->start, "start") << c.file;
    EXPECT_EQ(g->ignore, std::optional<std::string>("__IGNORE")) << c.file;
    std::set<std::string> roots, internal;
    for (const NamedRule& r : g->rules) {
      if (r.is_terminal) (r.is_internal ? internal : roots).insert(r.name);
    }
    EXPECT_EQ(roots, c.root_terminals) << c.file;
    EXPECT_EQ(internal, c.internal_terminals) << c.file;

    auto d = lower(*g);
    ASSERT_TRUE(d.ok()) << c.file << ": " << d.error();
    EXPECT_EQ(flat_expression_terminals(*d), c.root_terminals) << c.file;
    ASSERT_TRUE(d->ignore_terminal.has_value()) << c.file;
    EXPECT_EQ(d->terminal_display_name(*d->ignore_terminal), "__IGNORE") << c.file;
    check_samples(*d, c.samples, c.file);
  }
}

}  // namespace
}  // namespace kestrum::grammar_front::lark

namespace kestrum::grammar_front::lark {
namespace {

// Random token soups: the importer must answer (grammar or error) without
// crashing, and whatever it accepts must lower or be refused cleanly.
TEST(LarkImportTest, RandomTextNeverCrashes) {
  const std::vector<std::string> pieces = {
      "start", "a", "B", "C_D", ":", " ", "\n", "|", "(", ")", "[", "]", "*", "+", "?",
      "~", "2", "..", ".", "'x'", "\"yz\"", "''", "'a'..'c'", "/[0-9]+/", "/a|/", "@token(3)",
      "->", "!", "%ignore", "%import x", "#c\n", "'\\x41'", "/\\//", ","};
  const std::vector<std::string> atoms = {
      "a", "b", "A", "B", "'x'", "''", "'a'..'c'", "/[0-9]+/", "/(a|b)*c/", "@token(3)", "."};
  const std::vector<std::string> postfix = {"", "", "", "*", "+", "?", " ~ 2", " ~ 1..3"};
  // A well-formed body: alternatives of sequences of atoms and groups.
  auto body = [&](auto& self, std::mt19937& r, int depth, bool terminal) -> std::string {
    std::string out;
    const int alts = 1 + static_cast<int>(r() % 3);
    for (int k = 0; k < alts; ++k) {
      if (k > 0) out += r() % 2 ? " | " : "\n  | ";
      const int n = static_cast<int>(r() % 4);
      for (int i = 0; i < n; ++i) {
        const uint32_t pick = r() % 10;
        std::string atom;
        if (depth < 3 && pick == 0) {
          atom = "(" + self(self, r, depth + 1, terminal) + ")";
        } else if (depth < 3 && pick == 1) {
          atom = "[" + self(self, r, depth + 1, terminal) + "]";
        } else {
          atom = atoms[r() % atoms.size()];
          // Terminals mostly use terminals, so that many texts import.
          if (terminal && (atom == "a" || atom == "b") && r() % 4 != 0) atom = "'t'";
        }
        out += " " + atom + postfix[r() % postfix.size()];
      }
    }
    return out;
  };
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string text;
    if (iter % 2 == 0) {
      const int n = 1 + static_cast<int>(rng() % 24);
      for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    } else {
      // Well-formed rule heads over a fixed set of names, random bodies.
      for (const char* name : {"start", "a", "b", "A", "B"}) {
        const bool terminal = name[0] >= 'A' && name[0] <= 'Z';
        text += std::string(name) + ":" + body(body, rng, 0, terminal) + "\n";
      }
      if (rng() % 3 == 0) text += "%ignore B\n";
    }
    Result<NamedGrammar> g = catch_internal_invariant([&] { return parse_lark_to_named(text); });
    if (!g.ok()) {
      EXPECT_EQ(g.error().kind(), Error::Kind::GrammarParse) << debug_quote(text) << " " << g.error();
      continue;
    }
    ++accepted;
    auto d = catch_internal_invariant([&] { return lower(*g); });
    if (!d.ok()) {
      EXPECT_NE(d.error().kind(), Error::Kind::InternalInvariant) << debug_quote(text) << " " << d.error();
    }
  }
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace kestrum::grammar_front::lark
