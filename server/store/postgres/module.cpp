// The entry point of the PostgreSQL store module (zkqvrctl-pg.so), and of
// the programs that link the store in (the tests).
#include "store/postgres/pg_store.hpp"

extern "C" __attribute__((visibility("default"))) const zkq::pg_store::module* zkqvrctl_pg_store() {
  static const zkq::pg_store::module table{zkq::pg_store::module_abi, &zkq::pg_store::create,
                                           &zkq::pg_store::open};
  return &table;
}
