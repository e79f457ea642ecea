#include "core/report.hpp"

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

}  // namespace

std::optional<std::string> build_report(store& s, std::string_view name) {
  std::string out;
  transaction t(s, txn_mode::read);
  if (name == "journal") {
    row(out, {"id", "userid", "timestamp", "clientip", "filecode", "copyno", "ident", "operation",
              "thumbprint"});
    s.for_each_journal([&](const journal_entry& e) {
      row(out, {num(e.id), num(e.userid), num(e.timestamp), e.clientip, e.filecode, num(e.copyno),
                e.ident, num(e.operation), e.thumbprint});
    });
  } else if (name == "documents") {
    row(out, {"path", "device", "filecode", "copyno", "filesize", "ident", "aux_value"});
    s.for_each_document([&](const document& d) {
      row(out, {d.path, d.device, d.filecode, num(d.copyno), num(d.filesize), d.ident,
                num(d.aux_value)});
    });
  } else if (name == "devices") {
    row(out, {"devname", "dev_value", "wipe_state", "wipe_arg"});
    for (const device& d : s.devices()) {
      row(out, {d.devname, num(d.dev_value), num(d.wipe_state), num(d.wipe_arg)});
    }
  } else {
    return std::nullopt;
  }
  t.commit();
  return out;
}

}  // namespace zkq
