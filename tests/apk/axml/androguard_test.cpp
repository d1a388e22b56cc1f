// Debian's androguard ships awkward binary manifests (extra and masking
// namespaces, null bytes, wrong file sizes, unterminated strings). Where its
// own parser reads a package name, ours must read the same one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "apk/axml/axml.hpp"
#include "apk/support/peer.hpp"

namespace {

const std::filesystem::path kExamples = "/usr/share/doc/androguard/examples/axml";
// Debian's interpreter, where the androguard module is installed.
const char* kDebianPython = "/usr/bin/python3";

TEST(AxmlAndroguard, PackageNamesAgreeWithAndroguard) {
  if (!std::filesystem::exists(kExamples) || !std::filesystem::exists(kDebianPython)) {
    GTEST_SKIP() << "androguard examples not installed";
  }
  const char* script =
      "import glob, logging, os, sys\n"
      "logging.disable(logging.CRITICAL)\n"
      "from androguard.core.bytecodes.axml import AXMLPrinter\n"
      "for f in sorted(glob.glob(os.path.join(sys.argv[1], '*.xml'))):\n"
      "    try:\n"
      "        p = AXMLPrinter(open(f, 'rb').read())\n"
      "        x = p.get_xml_obj()\n"
      "        if p.is_valid() and x is not None and x.get('package'):\n"
      "            print(os.path.basename(f) + '\\t' + x.get('package'))\n"
      "    except Exception:\n"
      "        pass\n";
  auto run = wevi_apk_test::run_tool({kDebianPython, "-c", script, kExamples.string()});
  if (run.status != 0) GTEST_SKIP() << "androguard module not importable";

  std::map<std::string, std::string> theirs;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) theirs[line.substr(0, tab)] = line.substr(tab + 1);
  }
  ASSERT_FALSE(theirs.empty());
  size_t agreed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
    auto bytes = wevi_apk_test::read_file(entry.path());
    auto ours = wevi_apk::axml::parse_android_manifest(bytes);
    wevi_apk::axml::parse_xml_drawable_refs(bytes);  // must not crash either
    auto it = theirs.find(entry.path().filename().string());
    if (it == theirs.end()) continue;
    if (!ours) {
      // A document whose first chunk is not the XML header is refused by
      // design; androguard searches further.
      EXPECT_EQ(ours.error().detail(), "not a valid binary AndroidManifest.xml (RES_XML_TYPE 0x0003 missing)")
          << it->first;
      continue;
    }
    EXPECT_EQ(ours->package_name, it->second) << it->first;
    ++agreed;
  }
  EXPECT_GT(agreed, theirs.size() / 2);
}

}  // namespace
