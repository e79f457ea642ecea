// The libpq layer against a real server: values travel as parameters
// whatever they hold, errors carry their SQLSTATE, and neither a stopped nor
// a silent server makes a caller wait past its deadline.
#include "store/postgres/pq.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "postgres/pg_server.hpp"
#include "support/fake_vsh.hpp"

namespace {

using namespace std::chrono_literals;
using zkq::pq::clock;
using zkq::pq::connection;
using zkq::pq::error;
using zkq::pq::params;

class Pq : public vz::test::pg_suite {};

auto soon() { return clock::now() + 20s; }

TEST_F(Pq, ValuesRoundTripUnchangedAsParameters) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const std::vector<std::string> texts = {
      "",
      "plain",
      "it's'; DROP TABLE t; --",
      "$1 $$ \\ \" ` $(id) ;",
      "caf\xc3\xa9 \xe2\x82\xac",
      std::string(70000, 'x'),
  };
  connection c(pg().conninfo(), soon());
  c.exec("CREATE TABLE t (s text, b bytea, n bigint)");
  for (const auto& s : texts) {
    SCOPED_TRACE(s.substr(0, 40));
    c.exec("INSERT INTO t VALUES ($1, $2, $3)",
           params().text(s).bytes(all_bytes + s).integer(-9007199254740993));
    auto r = c.exec("SELECT s, b, n FROM t WHERE s = $1", params().text(s));
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.text(0, 0), s);
    EXPECT_EQ(r.bytes(0, 1), all_bytes + s);
    EXPECT_EQ(r.integer(0, 2), -9007199254740993);
    c.exec("DELETE FROM t");
  }
  auto r = c.exec("SELECT count(*) FROM pg_tables WHERE tablename = 't'");
  EXPECT_EQ(r.integer(0, 0), 1);  // the hostile text dropped nothing
  auto n = c.exec("SELECT $1::text IS NULL", params().null());
  EXPECT_EQ(n.text(0, 0), "t");
}

TEST_F(Pq, ServerErrorsCarrySqlstateAndLeaveTheConnectionUsable) {
  connection c(pg().conninfo(), soon());
  c.exec("CREATE TABLE u (k int PRIMARY KEY)");
  c.exec("INSERT INTO u VALUES (1)");
  c.exec("BEGIN");
  EXPECT_TRUE(c.in_transaction());
  try {
    c.exec("INSERT INTO u VALUES ($1)", params().integer(1));
    ADD_FAILURE() << "duplicate key accepted";
  } catch (const error& e) {
    EXPECT_EQ(e.what_kind(), error::kind::server);
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
  }
  c.exec("ROLLBACK");
  EXPECT_FALSE(c.in_transaction());
  try {
    c.exec("SELEC 1");
    ADD_FAILURE() << "syntax error accepted";
  } catch (const error& e) {
    EXPECT_EQ(e.sqlstate(), "42601");
  }
  EXPECT_EQ(c.exec("SELECT count(*) FROM u").integer(0, 0), 1);
  // Reading a result as what it is not is an error, not garbage.
  auto r = c.exec("SELECT 'abc'::text");
  EXPECT_THROW(r.integer(0, 0), error);
  EXPECT_THROW(r.text(1, 0), error);
  EXPECT_THROW(r.bytes(0, 0), error);
}

TEST_F(Pq, SerialisationFailureIsRetryable) {
  connection a(pg().conninfo(), soon()), b(pg().conninfo(), soon());
  a.exec("CREATE TABLE w (id int PRIMARY KEY, state int)");
  a.exec("INSERT INTO w VALUES (1, 0)");
  a.exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
  b.exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
  EXPECT_EQ(a.exec("SELECT state FROM w WHERE id = 1").integer(0, 0), 0);
  EXPECT_EQ(b.exec("SELECT state FROM w WHERE id = 1").integer(0, 0), 0);
  a.exec("UPDATE w SET state = 1 WHERE id = 1");
  a.exec("COMMIT");
  try {
    b.exec("UPDATE w SET state = 2 WHERE id = 1");
    ADD_FAILURE() << "lost update went through";
  } catch (const error& e) {
    EXPECT_TRUE(e.retryable()) << e.sqlstate() << " " << e.what();
  }
}

TEST_F(Pq, SlowStatementEndsAtTheDeadline) {
  auto start = clock::now();
  connection c(pg().conninfo(), start + 1500ms);
  try {
    c.exec("SELECT pg_sleep(60)");
    ADD_FAILURE() << "the sleep finished";
  } catch (const error& e) {
    EXPECT_EQ(e.what_kind(), error::kind::timeout);
  }
  EXPECT_LT(clock::now() - start, 15s);  // far below the 60 s sleep: no hang
  EXPECT_THROW(c.exec("SELECT 1"), error);
}

TEST_F(Pq, StoppedServerFailsAtOnceWithOneLine) {
  pg().stop();
  auto start = clock::now();
  try {
    connection c(pg().conninfo(), clock::now() + 60s);
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const error& e) {
    EXPECT_EQ(e.what_kind(), error::kind::connect);
    std::string m = e.what();
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_NE(m.find(pg().dir()), std::string::npos) << m;  // says where it looked
  }
  EXPECT_LT(clock::now() - start, 15s);
  pg().start();
  EXPECT_EQ(connection(pg().conninfo(), soon()).exec("SELECT 7").integer(0, 0), 7);
}

// A socket that accepts connections and never answers: a hung server.
class silent_socket {
 public:
  silent_socket() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir_.file(".s.PGSQL.5432");
    p.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + p);
    }
  }
  ~silent_socket() { ::close(fd_); }
  silent_socket(const silent_socket&) = delete;
  silent_socket& operator=(const silent_socket&) = delete;
  std::string conninfo(const std::string& extra = "") const {
    return "host=" + dir_.path() + " port=5432 dbname=x user=x " + extra;
  }

 private:
  vz::test::temp_dir dir_;
  int fd_;
};

TEST(PqTimeouts, SilentServerEndsAtTheDeadlineOrConnectTimeout) {
  silent_socket s;
  struct {
    const char* name;
    std::string extra;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {"our deadline", "", 1500ms},
      {"the string's connect_timeout", "connect_timeout=2", 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = clock::now();
    try {
      connection conn(s.conninfo(c.extra), clock::now() + c.deadline);
      ADD_FAILURE() << "connected to a silent socket";
    } catch (const error& e) {
      EXPECT_EQ(e.what_kind(), error::kind::connect);
      EXPECT_NE(std::string(e.what()).find("in time"), std::string::npos) << e.what();
    }
    EXPECT_LT(clock::now() - start, 20s);
  }
}

TEST_F(Pq, PasswordComesFromThePassFileOnly) {
  {
    vz::test::scoped_env file("PGPASSFILE", pg().pgpass_file().c_str());
    vz::test::scoped_env pw("PGPASSWORD", nullptr);
    connection c(pg().password_conninfo(), soon());
    EXPECT_EQ(c.exec("SELECT current_user").text(0, 0), "vz_pw");
  }
  vz::test::scoped_env file("PGPASSFILE", "/nonexistent/pgpass");
  vz::test::scoped_env pw("PGPASSWORD", nullptr);
  try {
    connection c(pg().password_conninfo(), soon());
    ADD_FAILURE() << "connected without a password";
  } catch (const error& e) {
    EXPECT_EQ(e.what_kind(), error::kind::connect);
  }
}

TEST(PqConninfo, StoreValuesAreSortedIntoDatabasesAndFolders) {
  struct {
    std::string value;
    bool conninfo;
    bool usable;
  } cases[] = {
      {"postgresql://vz@db.example/vz", true, true},
      {"postgres:///vz?host=/run/postgresql", true, true},
      {"host=/tmp/x port=5432 dbname=vz user=vz", true, true},
      {"service=zkq", true, true},
      {"postgresql://vz:secret@db.example/vz", true, false},
      {"postgresql:///vz?password=secret", true, false},
      {"host=db password=secret dbname=vz", true, false},
      {"/var/lib/zkqvrctl", false, true},
      {"store", false, true},
      {"./dbname=x", false, true},
      // Meant for libpq even where libpq cannot parse them: never a folder,
      // and refused.
      {"bogus=1", true, false},
      {"passwd=x host=db", true, false},
      {"host=db dbname=my db", true, false},
      {"host='db dbname=zkq", true, false},
      {" host=db", true, true},
      {"postgresql://vz:hunter2@[bad host/zkq", true, false},
      {"postgresql://vz@db/zkq?sslmode=%zz", true, false},
      {"mysql://db/zkq", true, false},
      {"/srv/a=b", false, true},
      {"a b=c", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(zkq::pq::is_conninfo(c.value), c.conninfo);
    if (c.conninfo) {
      EXPECT_EQ(zkq::pq::conninfo_problem(c.value).empty(), c.usable);
    }
  }
  EXPECT_NE(zkq::pq::conninfo_problem("host=db password=secret").find("PGPASSFILE"),
            std::string::npos);
  // The refusal never repeats the password, nor a string that does not
  // parse.
  for (const char* bad :
       {"postgresql://u:hunter2@h/d", "postgresql://u:hunter2@[h/d",
        "postgresql://u:hunter2@h/d?x=%zz", "host=h password='hunter2", "host=h passwd=hunter2"}) {
    SCOPED_TRACE(bad);
    std::string why = zkq::pq::conninfo_problem(bad);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

}  // namespace
