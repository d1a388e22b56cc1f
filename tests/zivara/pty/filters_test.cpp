// The command output filters: pipe decoding, CLIXML reduction and escape stripping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zivara/pty/filters.hpp"

namespace {

using namespace wevi_zivara::pty;

// What PowerShell writes to standard error when a command fails non-interactively.
const std::string kFailedCommand =
    "#< CLIXML\r\n"
    "<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
    "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
    "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first "
    "use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>"
    "<S S=\"Error\">Access denied_x000D__x000A_</S></Objs>\r\n";

std::string block(const std::string& records) { return "#< CLIXML\n<Objs Version=\"1.1.0.1\">" + records + "</Objs>"; }

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Filters, ClixmlTable) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"no marker: byte for byte, CR LF included", "plain error\r\nsecond line\r\n", "plain error\r\nsecond line\r\n"},
      {"a failed command", kFailedCommand, "Access denied\n"},
      {"warning kept, verbose and debug dropped",
       block("<S S=\"Warning\">careful</S><S S=\"Verbose\">chatty</S><S S=\"debug\">dbg</S><S>plain</S>"), "careful"},
      {"ERROR in capitals and single quotes", block("<S S='ERROR'>a</S><S s=\"error\">b</S>"), "ab"},
      {"entities", block("<S S=\"Error\">&lt;b&gt; &#65;&#x41;&#X41;&#+65; &amp;&quot;&apos; &bogus; &#xD800; &;</S>"),
       "<b> AAAA &\"' &bogus; &#xD800; &;"},
      {"escapes", block("<S S=\"Error\">_x00e9_ _xD83D__xDE00_ _xD83D_ _xDE00_ _x12G4_ _X0041_</S>"),
       "\xc3\xa9 \xf0\x9f\x98\x80 _xD83D_ _xDE00_ _x12G4_ A"},
      {"an entity spelling an escape is decoded once more", block("<S S=\"Error\">&#95;x0041_</S>"), "A"},
      {"text before and after stays; two blocks",
       "before\n" + block("<S S=\"Error\">one</S>") + "\nmiddle\n" + block("<S S=\"Error\">two\n</S>") + "\nafter",
       "before\none\nmiddle\ntwo\nafter"},
      {"a marker without a block loses only its line", "x\n#< CLIXML  \n  ordinary\n", "x\n  ordinary\n"},
      {"a marker at the end", "x#< CLIXML", "x"},
      {"an unterminated block runs to the end", "#< CLIXML\n<Objs><S S=\"Error\">e</S><S S=\"Error\">lost", "e"},
      {"nested objects inside a progress object are skipped",
       block(
           "<Obj S=\"progress\"><Obj RefId=\"1\"><S S=\"Error\">hidden</S></Obj><Obj/></Obj><S S=\"Error\">shown</S>"),
       "shown"},
      {"a progress record without </PR> passes only its tag", block("<PR N=\"x\"><S S=\"Error\">e</S>"), "e"},
      {"a self-closing S is not a record", block("<S S=\"Error\"/>x<S S=\"Error\">y</S>"), "y"},
      {"an ordinary object's records are read", block("<Obj S=\"other\"><S S=\"Error\">inner</S></Obj>"), "inner"},
      {"blanks before the block go with it", "#< CLIXML \r\n \t<Objs><S S=\"Error\">e</S></Objs>tail", "etail"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_powershell_clixml(c.input), c.expected) << c.name;
}

TEST(Filters, HexEscapeParser) {
  EXPECT_EQ(parse_clixml_hex_escape("_x000A_"), 0x0A);
  EXPECT_EQ(parse_clixml_hex_escape("_XfFfF_rest"), 0xFFFF);
  EXPECT_FALSE(parse_clixml_hex_escape("_x000A"));
  EXPECT_FALSE(parse_clixml_hex_escape("_y000A_"));
  EXPECT_FALSE(parse_clixml_hex_escape("_x00 A_"));
  EXPECT_FALSE(parse_clixml_hex_escape("x000A__"));
}

TEST(Filters, StripAnsiTable) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"SGR around text", "\x1b[31mred\x1b[0m", "red"},
      {"an OSC title", "\x1b]0;title\x07", ""},
      {"an OSC ended by ESC backslash", "a\x1b]2;t\x1b\\b", "ab"},
      {"ESC and another character inside an OSC", "\x1b]2;a\x1bxb\x07z", "z"},
      {"CR LF gives one LF", "a\r\nb", "a\nb"},
      {"lone CR and CR at the end", "a\rb\r", "a\nb\n"},
      {"BEL and backspace dropped, tabs stay", "a\x07\bb\tc", "ab\tc"},
      {"C1 controls dropped",
       "a\xc2\x9b"
       "b\xc2\xa0",
       "ab\xc2\xa0"},
      {"ESC with another character",
       "a\x1b"
       "7b\x1b=c",
       "abc"},
      {"character set designations go with their final character",
       "\x1b(B$ \x1b)0a\x1b*<b\x1b+Ac\x1b(\xe2\x82\xac"
       "d",
       "$ abcd"},
      {"intermediates before the final character", "a\x1b#8b\x1b %Gc", "abc"},
      {"unterminated designation drops the rest", "a\x1b( ", "a"},
      {"empty rows of a repainted screen: at most one empty line", "$ \x1b[K\r\n\x1b[K\r\n\x1b[K\r\n\x1b[K\n\rstatus",
       "$ \n\nstatus"},
      {"an empty line stays", "a\n\nb\r\rc", "a\n\nb\n\nc"},
      {"a tab ends a run of line feeds", "\n\n\t\n\n\nx", "\n\n\t\n\nx"},
      {"ESC at the end", "a\x1b", "a"},
      {"unterminated CSI drops the rest", "a\x1b[12;", "a"},
      {"unterminated OSC drops the rest", "a\x1b]0;never ends", "a"},
      {"ESC before a multi-byte character drops it whole",
       "a\x1b\xc3\xa9"
       "b",
       "ab"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"DEL dropped",
       "a\x7f"
       "b",
       "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_for_incremental(c.input), c.expected) << c.name;
}

TEST(Filters, PipeDecoding) {
  EXPECT_EQ(decode_pipe_bytes_smart(""), "");
  EXPECT_EQ(decode_pipe_bytes_smart("ok \xe4\xb8\xad"), "ok \xe4\xb8\xad");
  EXPECT_EQ(decode_pipe_bytes_smart("a\xe4\xb8"
                                    "b\xff"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

}  // namespace
