/*
 * Turns a framed reply back into bytes, rejecting deviations in header, line layout, padding or
 * length, and runs the zkqvrctl binary as a child process. Command-line tests combine the two by
 * passing the child's standard output to decode_reply().
 */
#include "tests/support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/child.hpp"

namespace zkq::test {

std::optional<std::vector<std::uint8_t>> decode_reply(std::string_view text) {
  constexpr std::string_view head = "response from zkqvrctl(";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::size_t close = text.find(")\n");
  if (close == 0 || close == std::string_view::npos) return std::nullopt;
  std::size_t declared = 0;
  for (char c : text.substr(0, close)) {
    if (c < '0' || c > '9') return std::nullopt;
    declared = declared * 10 + static_cast<std::size_t>(c - '0');
  }
  text.remove_prefix(close + 2);
  if (!text.ends_with("\n.\n")) return std::nullopt;
  text.remove_suffix(3);
  std::vector<std::uint8_t> out;
  // With length 0 the frame is the header, a blank line and the terminator, so nothing may be left
  // once both ends are stripped.
  if (declared == 0) return text.empty() ? std::optional(out) : std::nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    std::size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf == std::string_view::npos ? lf : lf - at));
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    bool last = i + 1 == lines.size();
    // 64 characters carry 48 bytes; only the last line may be shorter, and it still needs whole
    // groups of four.
    if (l.empty() || l.size() % 4 != 0 || l.size() > 64 || (!last && l.size() != 64)) {
      return std::nullopt;
    }
    std::vector<unsigned char> buf(l.size() / 4 * 3);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(l.data()),
                            static_cast<int>(l.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: MQ== yields n = 3, and taking off pad = 2
    // leaves the single byte '1'.
    std::size_t pad = l.ends_with("==") ? 2 : l.ends_with("=") ? 1 : 0;
    if (pad != 0 && !last) return std::nullopt;
    out.insert(out.end(), buf.begin(), buf.begin() + (n - static_cast<int>(pad)));
  }
  if (out.size() != declared) return std::nullopt;
  return out;
}

std::string backend_name(const testing::TestParamInfo<backend>& info) { return info.param.name; }

run_result run_zkqvrctl(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        std::string_view input) {
  std::vector<std::string> argv = {ZKQVRCTL};
  argv.insert(argv.end(), args.begin(), args.end());
  vz::test::child_result c = vz::test::run_child(argv, {.env = env, .input = std::string(input)});
  // A child that did not exit normally has no exit status to report, hence -1.
  return {c.exited ? c.code : -1, std::move(c.out), std::move(c.err)};
}

}  // namespace zkq::test
