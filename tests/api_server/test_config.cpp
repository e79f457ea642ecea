// Configuration items: the batch of SQL statements and the item list.
#include <algorithm>
#include <string>
#include <vector>

#include "api_server/server_test.hpp"

namespace vz::test {
namespace {

// The per-item statement, written out as the server expects it.
std::string statement(std::string_view name, std::string_view value) {
  return "delete tabqvr_config where itemname='" + std::string(name) +
         "'; \t\t\t\t\t\t insert into tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('" +
         std::string(name) + "', '" + std::string(value) + "')";
}

// Fields filled to their full 32 bytes carry no terminator.
config_item item(std::string_view name, std::string_view value) {
  config_item it;
  std::memset(&it, 0, sizeof it);
  std::memcpy(it.itemname, name.data(), std::min(name.size(), sizeof it.itemname));
  std::memcpy(it.itemvalue, value.data(), std::min(value.size(), sizeof it.itemvalue));
  return it;
}

std::string update_command(const std::vector<std::string>& statements) {
  std::string batch;
  for (const auto& s : statements) batch += (batch.empty() ? "" : ";") + s;
  return "AID7 CODE9 cmd sql \"" + batch + "\"";
}

using config = server_test;

TEST_F(config, CountZeroSendsAnEmptyBatch) {
  vsh.reply(0, reply_text("  5 rows"));
  EXPECT_EQ(qvrapi_set_config(host, port, &login, nullptr, 0), 5);
  EXPECT_EQ(vsh.command(1), "AID7 CODE9 cmd sql \"\"");
}

TEST_F(config, JoinsTheStatementsOfAllItems) {
  const config_item items[] = {item("timeout", "30"), item("mode", "strict"),
                               item(std::string(32, 'n'), std::string(32, 'v'))};
  EXPECT_EQ(qvrapi_set_config(host, port, &login, items, 3), 0);  // empty reply
  EXPECT_EQ(vsh.command(1),
            update_command({statement("timeout", "30"), statement("mode", "strict"),
                            statement(std::string(32, 'n'), std::string(32, 'v'))}));
}

// Builds items that fill the batch so that the statement of item `last`
// brings batch length + statement length to exactly `target`; then one small
// item that would still fit on its own.
struct filled_batch {
  std::vector<config_item> items;
  std::vector<std::string> statements;  // in order, all of them
  std::size_t last = 0;                 // index of the item at the boundary
};

filled_batch fill_to(std::size_t target) {
  // m statements and m - 2 separators before the boundary statement add up
  // to target; statement sizes range over fixed + 2 .. fixed + 96 (name 1..32
  // and value 0..32 characters, the name counted twice).
  const std::size_t fixed = statement("", "").size();
  std::size_t m = 2;
  while (target - (m - 2) > m * (fixed + 96)) ++m;
  std::size_t extra = target - (m - 2) - m * (fixed + 2);
  filled_batch f;
  for (std::size_t i = 0; i < m; ++i) {
    std::size_t d = 2 + std::min<std::size_t>(extra, 94);
    extra -= d - 2;
    std::size_t n = d > 34 ? (d - 31) / 2 : 1;
    std::string name(n, char('A' + i % 26)), value(d - 2 * n, char('a' + i % 26));
    f.items.push_back(item(name, value));
    f.statements.push_back(statement(name, value));
  }
  f.last = m - 1;
  f.items.push_back(item("s", "1"));
  f.statements.push_back(statement("s", "1"));
  // The construction itself: batch before the boundary + its statement.
  std::size_t batch = 0;
  for (std::size_t i = 0; i < f.last; ++i) batch += f.statements[i].size() + (i ? 1 : 0);
  EXPECT_EQ(batch + f.statements[f.last].size(), target);
  return f;
}

TEST_F(config, TakesItemsWhileBatchAndStatementStayUnder5100) {
  filled_batch f = fill_to(5099);
  ASSERT_GT(f.last, 10u);
  EXPECT_EQ(qvrapi_set_config(host, port, &login, f.items.data(), int(f.items.size())), 0);
  // The boundary item is taken; the separator brings the batch to 5100.
  std::vector<std::string> taken(f.statements.begin(), f.statements.begin() + f.last + 1);
  std::string expected = update_command(taken);
  EXPECT_EQ(vsh.command(1), expected);
  EXPECT_EQ(expected.size() - std::string("AID7 CODE9 cmd sql \"\"").size(), 5100u);
}

TEST_F(config, StopsAtTheFirstItemThatReaches5100) {
  filled_batch f = fill_to(5100);
  EXPECT_EQ(qvrapi_set_config(host, port, &login, f.items.data(), int(f.items.size())), 0);
  // The boundary item and the small one after it, which alone would fit, are
  // both left out.
  std::vector<std::string> taken(f.statements.begin(), f.statements.begin() + f.last);
  EXPECT_EQ(vsh.command(1), update_command(taken));
}

TEST_F(config, RefusesAForbiddenCharacterInAnyItemWithoutRunning) {
  filled_batch f = fill_to(5100);
  const config_item bad[] = {item("a'b", "1"), item("ab", "it's"), item("a\"b", "1"),
                             item("ab", "x\ny"), item("ab\r", "1")};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.itemname) + "=" + b.itemvalue);
    // Placed after the items the batch limit keeps: checked all the same.
    auto items = f.items;
    items.push_back(b);
    EXPECT_EQ(qvrapi_set_config(host, port, &login, items.data(), int(items.size())), -1);
  }
  EXPECT_EQ(qvrapi_set_config(host, port, &login, f.items.data(), -1), -1);
  EXPECT_EQ(vsh.calls(), 0);
}

TEST_F(config, SetConfigReturnsTheServersNumberOrChannelCode) {
  const config_item items[] = {item("a", "b")};
  vsh.reply(1, reply_text("-7"));
  EXPECT_EQ(qvrapi_set_config(host, port, &login, items, 1), -7);
  vsh.reply(2, no_header);
  EXPECT_EQ(qvrapi_set_config(host, port, &login, items, 1), -3);
}

TEST_F(config, GetConfigCopiesAtMostMaxItemsUnconverted) {
  std::string wire;
  for (int k = 0; k < 5; ++k) wire += pattern(sizeof(config_item), k);
  struct clip {
    int max, sent, copied;
  };
  const clip cases[] = {{2, 5, 2}, {8, 3, 3}, {5, 5, 5}, {0, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    std::vector<config_item> out(8);
    std::memset(out.data(), 0xEE, out.size() * sizeof(config_item));
    vsh.reply(0, reply_text(wire.substr(0, c.sent * sizeof(config_item))));
    EXPECT_EQ(qvrapi_get_config(host, port, &login, out.data(), c.max), c.copied);
    std::string got = bytes_of(out.data(), out.size() * sizeof(config_item));
    std::size_t n = c.copied * sizeof(config_item);
    EXPECT_EQ(got.substr(0, n), wire.substr(0, n));
    EXPECT_EQ(got.substr(n), std::string(got.size() - n, char(0xEE)));
  }
  EXPECT_EQ(vsh.command(1), "AID7 CODE9 query config");
}

TEST_F(config, GetConfigRefusesANegativeMaxWithoutRunning) {
  config_item out[2];
  EXPECT_EQ(qvrapi_get_config(host, port, &login, out, -1), -1);
  EXPECT_EQ(vsh.calls(), 0);
}

}  // namespace
}  // namespace vz::test
