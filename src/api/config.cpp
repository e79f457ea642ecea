// Configuration items: read all of them, or replace a list of them with one
// batch of SQL statements.
#include <cstring>
#include <string>
#include <string_view>

#include "channel/channel.hpp"
#include "guard.hpp"
#include "record_reply.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// The server takes at most this many characters of statements per batch.
constexpr std::size_t config_batch_limit = 5100;

std::string config_statement(std::string_view name, std::string_view value) {
  std::string s = "delete tabqvr_config where itemname='";
  s.append(name);
  s.append("'; \t\t\t\t\t\t insert into tabqvr_config(itemname, itemvalue) \t\t\t\t\t\t values('");
  s.append(name).append("', '").append(value).append("')");
  return s;
}

}  // namespace

}  // namespace vz

using vz::outcome;
using vz::status;

static outcome set_config_impl(const char* host, const char* port, const login_record* login,
                               const config_item* items, int count) {
  if (host == nullptr || port == nullptr || login == nullptr || count < 0) return status::refused;
  if (items == nullptr && count > 0) return status::refused;
  // Every item is checked, also those the batch limit will leave out, so a
  // bad list is refused as a whole.
  for (int i = 0; i < count; ++i) {
    if (!vz::cmd_sql_value_ok(vz::text_field(items[i].itemname)) ||
        !vz::cmd_sql_value_ok(vz::text_field(items[i].itemvalue))) {
      return status::refused;
    }
  }
  // The separator is not counted against the limit, so the batch may reach
  // exactly 5100 characters; the first item that does not fit ends the batch.
  std::string batch;
  for (int i = 0; i < count; ++i) {
    std::string stmt =
        vz::config_statement(vz::text_field(items[i].itemname), vz::text_field(items[i].itemvalue));
    if (stmt.size() + batch.size() >= vz::config_batch_limit) break;
    if (!batch.empty()) batch.push_back(';');
    batch.append(stmt);
  }
  vz::command cmd;
  cmd.auth(*login).lit("cmd sql \"").val(batch).lit("\"");
  vz::payload p;
  status rc = vz::remote_call(host, port, cmd, p);
  if (rc != status::ok) return rc;
  return outcome::count(vz::payload_number(p));  // 0 for an empty payload
}

static outcome get_config_impl(const char* host, const char* port, const login_record* login,
                               config_item* items_out, int max) {
  if (host == nullptr || port == nullptr || login == nullptr) return status::refused;
  vz::command cmd;
  cmd.auth(*login).lit("query config");
  return vz::fetch_records(host, port, cmd, items_out, max);  // no field converted
}

extern "C" QVR_API int QVR_CALL qvrapi_set_config(const char* host, const char* port,
                                                  const login_record* login,
                                                  const config_item* items, int count) {
  return vz::api_guard(vz::export_id::set_config,
                       [&] { return set_config_impl(host, port, login, items, count); });
}

extern "C" QVR_API int QVR_CALL qvrapi_get_config(const char* host, const char* port,
                                                  const login_record* login, config_item* items_out,
                                                  int max) {
  return vz::api_guard(vz::export_id::get_config,
                       [&] { return get_config_impl(host, port, login, items_out, max); });
}
