// Operation journal: one SQL insert per operation, stamped with a thumbprint.
#include "journal.hpp"

#include <cstring>
#include <string>

#include "channel/channel.hpp"
#include "container/container.hpp"
#include "guard.hpp"
#include "records/records.hpp"

namespace vz {

// Hashes the operation first, then sends the insert that carries the digest, and gives the digest
// to the caller only after the server has answered. The result is the server's number, or this
// export's table number when the call fails.
int operation_thumbprint_at(const char* host, const char* port, const login_record* login,
                            const file_record* record, int operation, char* thumbprint_out,
                            std::time_t now) {
  constexpr export_id self = export_id::operation_thumbprint;
  // A null thumbprint_out is accepted: the insert is still sent and only the final copy is
  // skipped.
  if (host == nullptr || port == nullptr || login == nullptr || record == nullptr) {
    return public_code(self, status::refused);
  }
  // The journal keeps a 32-bit time; the same value goes into the source
  // text and the time bytes, so what is read back is what was hashed.
  auto when = static_cast<std::int32_t>(now);
  thumbprint_text print =
      thumbprint_make(when, text_field(login->username), operation, text_field(record->ident));

  command cmd;
  // The values must stay in the order of the column list. Text fields go through sql and numbers
  // through num, while lit carries the fixed text with the quotes around the fields. The SQL word
  // current is left for the server to evaluate, apart from the clock value that was hashed.
  cmd.auth(*login)
      .lit(
          "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
          "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('")
      .num(login->userid)
      .lit("',current,'")
      .sql(text_field(login->clientip))
      .lit("','")
      .sql(text_field(record->filecode))
      .lit("','")
      .num(record->copyno)  // as the caller holds it
      .lit("','")
      .sql(text_field(record->ident))
      .lit("',")
      .num(operation)
      .lit(",'")
      .lit(std::string_view(print.data(), thumbprint_digits))
      .lit("')\"");

  payload p;
  status rc = remote_call(host, port, cmd, p);
  // The cause becomes a number here because this function returns int, which api_guard passes on
  // without a table lookup.
  if (rc != status::ok) return public_code(self, rc);
  int number = payload_number(p);  // 0 for an empty payload
  // The buffer must hold 41 characters: 40 digits and the NUL. After a negative answer it keeps
  // its old content.
  if (number >= 0 && thumbprint_out != nullptr) {
    std::memcpy(thumbprint_out, print.data(), print.size());
  }
  return number;
}

}  // namespace vz

// Reads the clock once per call, so the digest rests on a single moment.
static int operation_thumbprint_impl(const char* host, const char* port, const login_record* login,
                                     const file_record* record, int operation,
                                     char* thumbprint_out) {
  return vz::operation_thumbprint_at(host, port, login, record, operation, thumbprint_out,
                                     std::time(nullptr));
}

extern "C" QVR_API int QVR_CALL qvrapi_operation_thumbprint(const char* host, const char* port,
                                                            const login_record* login,
                                                            const file_record* record,
                                                            int operation, char* thumbprint_out) {
  return vz::api_guard(vz::export_id::operation_thumbprint, [&] {
    return operation_thumbprint_impl(host, port, login, record, operation, thumbprint_out);
  });
}
