#include "core/report.hpp"

#include <charconv>
#include <initializer_list>

namespace zkq {

namespace {

void field(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void row(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(',');
    first = false;
    field(out, f);
  }
  out.append("\r\n");
}

std::string num(std::int64_t v) { return std::to_string(v); }

// A stored text as a cell: spreadsheets run a cell that starts with one of
// these as a formula, and show it as text when it starts with "'".
std::string cell(std::string_view v) {
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) {
    return "'" + std::string(v);
  }
  return std::string(v);
}

std::int64_t setting_number(store& s, std::string_view name, std::int64_t fallback,
                            std::int64_t hi) {
  auto v = s.setting(name);
  if (!v) return fallback;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || ec != std::errc() || end != v->data() + v->size() || n < 0 || n > hi) {
    throw store_error("damaged store: bad setting " + std::string(name));
  }
  return n;
}

}  // namespace

std::optional<std::string> build_report(store& s, std::string_view name) {
  std::string out;
  transaction t(s, txn_mode::read);
  if (name == "journal") {
    row(out, {"id", "userid", "timestamp", "clientip", "filecode", "copyno", "ident", "operation",
              "thumbprint"});
    s.for_each_journal([&](const journal_entry& e) {
      row(out, {num(e.id), num(e.userid), num(e.timestamp), cell(e.clientip), cell(e.filecode),
                num(e.copyno), cell(e.ident), num(e.operation), cell(e.thumbprint)});
    });
  } else if (name == "documents") {
    row(out, {"path", "device", "filecode", "copyno", "filesize", "ident", "aux_value"});
    s.for_each_document([&](const document& d) {
      row(out, {cell(d.path), cell(d.device), cell(d.filecode), num(d.copyno), num(d.filesize),
                cell(d.ident), num(d.aux_value)});
    });
  } else if (name == "devices") {
    row(out, {"devname", "dev_value", "wipe_state", "wipe_arg"});
    for (const device& d : s.devices()) {
      row(out, {cell(d.devname), num(d.dev_value), num(d.wipe_state), num(d.wipe_arg)});
    }
  } else {
    return std::nullopt;
  }
  t.commit();
  return out;
}

report_rules report_rules_of(store& s) {
  transaction t(s, txn_mode::read);
  report_rules r;
  r.lifetime = setting_number(s, report_lifetime_setting, report_lifetime_default,
                              std::int64_t{10} * 365 * 24 * 3600);
  r.limit = static_cast<std::size_t>(
      setting_number(s, report_limit_setting, report_limit_default, 1'000'000));
  t.commit();
  return r;
}

std::size_t prune_reports(store& s, std::int64_t now) {
  return s.reports().prune(now - report_rules_of(s).lifetime);
}

}  // namespace zkq
