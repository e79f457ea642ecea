// Loading a store from a JSON seed file:
//   {"users":     [{"name", "password", "userid"}],
//    "devices":   [{"devname", "dev_value"}],
//    "documents": [{"path", "device", "filecode", "copyno", "filesize", "ident",
//                   "aux_value", "data1_hex", "data2_hex"}],
//    "config":    [{"name", "value"}]}
// Only the names (name, devname, path) are required. A seed is checked whole
// before anything is written, and written in one transaction.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace zkq {

// A seed that cannot be loaded; the message names the bad field, for example
// "documents[2].copyno: not a 32-bit integer".
class seed_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct seed_counts {
  std::size_t users = 0, devices = 0, documents = 0, config = 0;
};

seed_counts load_seed(store& s, std::string_view json_text);

// Checks a user name and password as `user add` and the seed take them;
// returns what is wrong, or an empty text.
std::string user_problem(std::string_view name, std::string_view password);

}  // namespace zkq
