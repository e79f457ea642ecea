// The subcommands, one function each. Each prints its result through the
// context and throws usage_error or failure.
#pragma once

#include <string>
#include <vector>

#include "context.hpp"

namespace qvr {

// Local files: no server.
void cmd_identify(context& ctx, const std::string& file);
void cmd_device_id(context& ctx, const std::string& device);
struct protect_args {
  std::string file;
  std::string filecode;
  int copyno = 0;
  int aux_value = 0;
  bool from_server = false;
};
void cmd_protect(context& ctx, const protect_args& a);
void cmd_show(context& ctx, const std::string& file);
// output "" or "-": standard output.
void cmd_open(context& ctx, const std::string& file, const std::string& output);
void cmd_thumbprint_time(context& ctx, const std::string& thumbprint);
void cmd_pack(context& ctx, const std::string& package);
void cmd_unpack(context& ctx, const std::string& package);
void cmd_config_server(context& ctx, const std::string& host, const std::string& port);

// The server.
// online: at the server even where an identity file exists, replacing it.
void cmd_login(context& ctx, const std::string& user, bool write_identity, bool online);
void cmd_query_file(context& ctx, const std::string& target);
void cmd_list_files(context& ctx, const std::string& path, int max);
void cmd_query_device(context& ctx, const std::string& device);
void cmd_list_devices(context& ctx, int max);
void cmd_wipe_devices(context& ctx, const std::string& action,
                      const std::vector<std::string>& devices);
void cmd_wipe_file(context& ctx, const std::string& path);
void cmd_journal(context& ctx, const std::string& target, int operation);
void cmd_config_get(context& ctx, const std::string& name);
void cmd_config_set(context& ctx, const std::vector<std::string>& assignments);
void cmd_report(context& ctx, const std::string& name, const std::string& output);

// Helpers shared by both halves.
bool looks_like_identifier(const std::string& s);
// The file identifier of a file; failure on error.
std::string identify(context& ctx, const std::string& file);
// The server's record of an identifier; false when the server has none.
bool query_file(context& ctx, const server_address& srv, const login_record& login,
                const std::string& ident, file_record& out);

}  // namespace qvr
