// Libraries opened at a program's first call into them: the binding of a table (each
// function from its library, the texts of what is missing), and a program linked so
// (on_demand_probe): nothing mapped before its first calls; those calls, from several
// threads at once, bound once, after the set-up, with their arguments as given; a binding
// asked for before any call, set-up first; an idle
// clean-up that opens nothing, also from a static's destructor at exit; a library without
// a function the program calls ending it at that call, naming both.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "proto/dynlib/on_demand.hpp"

#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using wevi_proto::dynlib::bind_on_demand;
using wevi_proto::dynlib::OnDemandTable;

const std::uint8_t kSslThenCrypto[] = {0, 1};

OnDemandTable table(const char* sonames, const char* packages, const char* names, std::uint32_t libraries,
                    std::uint32_t entries) {
  return {libraries, entries, sonames, packages, names, kSslThenCrypto, nullptr};
}

TEST(BindOnDemand, TakesEachFunctionFromItsLibrary) {
  const auto t = table("libssl.so.3\0libcrypto.so.3", "libssl3\0libssl3", "SSL_new\0EVP_sha256", 2, 2);
  void* found[2] = {};
  const auto done = bind_on_demand(t, found);
  ASSERT_TRUE(done) << done.error();
  // The copies this test links: the same objects by their sonames.
  EXPECT_EQ(found[0], reinterpret_cast<void*>(&SSL_new));
  EXPECT_EQ(found[1], reinterpret_cast<void*>(&EVP_sha256));
}

TEST(BindOnDemand, NamesALibraryThatCannotBeLoadedWithItsPackage) {
  const auto t = table("libwevi-absent.so.7", "wevi-absent7", "SSL_new", 1, 1);
  void* found[1] = {};
  const auto done = bind_on_demand(t, found);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("libwevi-absent.so.7 could not be loaded (install wevi-absent7): "))
      << done.error();
  EXPECT_NE(done.error().find("cannot open shared object file"), std::string::npos) << done.error();
}

TEST(BindOnDemand, NamesTheFunctionALibraryLacks) {
  const auto t = table("libssl.so.3\0libcrypto.so.3", "libssl3\0libssl3", "SSL_new\0EVP_wevi_absent", 2, 2);
  void* found[2] = {};
  const auto done = bind_on_demand(t, found);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "libcrypto.so.3 has no entry EVP_wevi_absent (install libssl3)");
}

// This program links OpenSSL at its start: a set-up runs at once.
TEST(WhenLoaded, RunsAtOnceInAProgramThatLinksTheLibraries) {
  static bool ran = false;
  wevi_proto::dynlib::when_loaded([] { ran = true; });
  EXPECT_TRUE(ran);
}

wevi_test::ProgramRun run_probe(std::vector<std::string> words = {}) {
  std::vector<std::string> argv{ON_DEMAND_PROBE_PATH};
  argv.insert(argv.end(), words.begin(), words.end());
  return wevi_test::run_program(argv, "");
}

TEST(OnDemandProgram, FirstCallsFromManyThreadsBindOnceAndGoOnWithTheirArguments) {
  const auto run = run_probe();
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"
  EXPECT_EQ(run.out,
            "before: none\n"
            "thread 0: 0 0.25 x 0.0\n"
            "thread 1: " +
                digest +
                "\n"
                "thread 2: a TLS context\n"
                "thread 3: 3 3.25 x 7.5\n"
                "thread 4: " +
                digest +
                "\n"
                "thread 5: a TLS context\n"
                "thread 6: 6 6.25 x 15.0\n"
                "thread 7: " +
                digest +
                "\n"
                "set-up: 0 calls returned\n"
                "after: libcrypto.so.3 libssl.so.3\n");
  EXPECT_EQ(run.err, "");
}

TEST(OnDemandProgram, AnIdleCleanUpOpensNothingAlsoAtExit) {
  const auto run = run_probe({"idle"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "before: none\nafter: none\nat exit: none\n");
  EXPECT_EQ(run.err, "");
}

// Before a library that sets OpenSSL up itself is opened (libcurl), the program's own set-up.
TEST(OnDemandProgram, BindNowOpensTheLibrariesAndRunsTheSetUpsBeforeAnyCall) {
  const auto run = run_probe({"now"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "before: none\nset-up: 0 calls returned\nafter: libcrypto.so.3 libssl.so.3\n");
  EXPECT_EQ(run.err, "");
}

// Libraries of the right names without OpenSSL's functions, found first by the loader.
TEST(OnDemandProgram, ALibraryWithoutAFunctionEndsTheProgramAtItsFirstCallNamingBoth) {
  const wevi_test::TempDir dir;
  fs::copy_file(STAND_IN_LIBRARY_PATH, dir / "libssl.so.3");
  fs::copy_file(STAND_IN_LIBRARY_PATH, dir / "libcrypto.so.3");
  wevi_test::ScopedEnv env;
  env.set("LD_LIBRARY_PATH", dir.path().string());
  const auto run = run_probe();
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.out, "before: none\n");
  // The first of its functions, by name, is libcrypto's.
  EXPECT_EQ(run.err, "on_demand_probe: libcrypto.so.3 has no entry BIO_snprintf (install libssl3)\n");
}

}  // namespace
