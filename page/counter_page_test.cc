#include "page/counter_page.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "tools/testing/test.h"

namespace {

using namespace std::string_literals;

HitSummary Summary(std::int32_t count, const char* host, const char* date, const char* time) {
  HitSummary s{};
  s.nCount = count;
  std::snprintf(s.szLastHost, sizeof s.szLastHost, "%s", host);
  std::snprintf(s.szLastDate, sizeof s.szLastDate, "%s", date);
  std::snprintf(s.szLastTime, sizeof s.szLastTime, "%s", time);
  return s;
}

void Append(void* context, const char* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
}

// The template is copied into a block of its exact size, so that a read past
// its last byte shows under AddressSanitizer.
std::string Render(const std::string& templ, const char* timeText, const HitSummary& summary,
                   const char* remoteHost) {
  std::unique_ptr<char[]> block(new char[templ.size() > 0 ? templ.size() : 1]);
  std::memcpy(block.get(), templ.data(), templ.size());
  std::string page;
  RenderTemplate(block.get(), templ.size(), timeText, summary, remoteHost, Append, &page);
  return page;
}

const char kWorkedPage[] =
    "A08/09/95 14:05:07B        42<br>Last accessed by 192.0.2.7 on 08/08/95 at 23:59:01"
    "<br>Current visitor:198.51.100.4C";

TEST(RenderTemplateTest, WorkedExample) {
  const CString timeText = CTime(testkit::Utc(1995, 8, 9, 14, 5, 7)).Format("%c");
  EXPECT_EQ(timeText, "08/09/95 14:05:07");
  const std::string page =
      Render("A^B~~~~~C", timeText.c_str(), Summary(42, "192.0.2.7", "08/08/95", "23:59:01"), "198.51.100.4");
  EXPECT_EQ(page, kWorkedPage);
}

// T stands for the time text, B for the counter block.
TEST(RenderTemplateTest, TemplateCases) {
  const std::string T = "<T>";
  const std::string B = "         7<br>Last accessed by h1 on 01/02/03 at 04:05:06<br>Current visitor:h2";
  const struct {
    const char* name;
    std::string templ;
    std::string page;
  } cases[] = {
      {"no time marker", "<p>~~~~~</p>", "<p>" + B + "</p>"},
      {"time marker first", "^x~~~~~y", T + "x" + B + "y"},
      {"time marker last", "ab^", "ab" + T + B},
      {"counter marker before a final time marker", "~~~~~^", "~~~~~" + T + B},
      {"empty template", "", B},
      {"no markers at all", "plain", "plain" + B},
      {"several time markers", "a^b^c~~~~~d^e", "a" + T + "b^c" + B + "d^e"},
      {"counter marker before the time marker", "~~~~~a^b~~~~~c", "~~~~~a" + T + "b" + B + "c"},
      {"counter marker only before the time marker", "~~~~~^z", "~~~~~" + T + "z" + B},
      {"counter marker right after the time marker", "x^~~~~~y", "x" + T + B + "y"},
      {"six tildes", "^~~~~~~", T + B + "~"},
      {"four tildes are text", "^a~~~~b", T + "a~~~~b" + B},
      {"four tildes, then a marker", "^~~~~x~~~~~", T + "~~~~x" + B},
      {"nine tildes", "^" + std::string(9, '~'), T + B + "~~~~"},
      {"counter marker at the end", "^ab~~~~~", T + "ab" + B},
      {"tildes on both sides of the time marker", "~~^~~~~~", "~~" + T + B},
      {"a marker cut by the end of the template", "~~~~", "~~~~" + B},
      {"line ends, NUL and high bytes", "a\r\nb\n\0\xC3\xA9^\r\n~~~~~\0\xFF\r\n"s,
       "a\r\nb\n\0\xC3\xA9"s + T + "\r\n" + B + "\0\xFF\r\n"s},
      {"a marker byte inside a multi-byte character", "\x81^\x81~~~~~\x81", "\x81" + T + "\x81" + B + "\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.templ, T.c_str(), Summary(7, "h1", "01/02/03", "04:05:06"), "h2"), c.page);
  }
}

// The marker must lie wholly within the template, whatever follows it in memory.
TEST(RenderTemplateTest, NeverLooksPastTheLastByte) {
  const char bytes[] = "ab~~~~~^~~~~";
  std::string page;
  RenderTemplate(bytes, 4, "<T>", Summary(1, "a", "b", "c"), "d", Append, &page);
  EXPECT_EQ(page, "ab~~         1<br>Last accessed by a on b at c<br>Current visitor:d");
  page.clear();
  RenderTemplate(bytes + 7, 4, "<T>", Summary(1, "a", "b", "c"), "d", Append, &page);
  EXPECT_EQ(page, "<T>~~~         1<br>Last accessed by a on b at c<br>Current visitor:d");
}

TEST(RenderTemplateTest, CountField) {
  const struct {
    std::int32_t count;
    const char* field;
  } cases[] = {
      {1, "         1"},
      {42, "        42"},
      {1234567890, "1234567890"},
      {0, "         0"},
      {-5, "        -5"},
      {INT_MIN, "-2147483648"},  // wider than the field: written whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(Render("~~~~~", "", Summary(c.count, "h", "d", "t"), "v"),
              std::string(c.field) + "<br>Last accessed by h on d at t<br>Current visitor:v");
  }
}

TEST(RenderTemplateTest, VisitorTextsAreEscapedTemplateBytesAreNot) {
  const std::string page = Render("<b a=\"'&'\">^</b>~~~~~<i>", "<T>",
                                  Summary(3, "<h1>&\"'", "d<a>", "t&amp;"), "x'\"><script>&");
  EXPECT_EQ(page,
            "<b a=\"'&'\"><T></b>         3<br>Last accessed by &lt;h1&gt;&amp;&quot;&#39; on d&lt;a&gt; at t&amp;amp;"
            "<br>Current visitor:x&#39;&quot;&gt;&lt;script&gt;&amp;<i>");
}

// The longest texts the fields can hold, each character escaped to six bytes.
TEST(RenderTemplateTest, LongEscapedTextsAreWrittenWhole) {
  const std::string field63(63, '"');
  const std::string host127(127, '"');
  std::string quotes63, quotes127;
  for (int i = 0; i < 63; ++i) quotes63 += "&quot;";
  for (int i = 0; i < 127; ++i) quotes127 += "&quot;";
  ASSERT_EQ(quotes127.size(), 762u);
  const std::string page = Render("[~~~~~]", "", Summary(INT_MIN, field63.c_str(), field63.c_str(), field63.c_str()),
                                  host127.c_str());
  EXPECT_EQ(page, "[-2147483648<br>Last accessed by " + quotes63 + " on " + quotes63 + " at " + quotes63 +
                      "<br>Current visitor:" + quotes127 + "]");
}

// Fields that fill their buffers without a terminating NUL are taken up to
// the length a terminated text could have, and no further.
TEST(RenderTemplateTest, UnterminatedFieldsStayWithinTheirBuffers) {
  HitSummary s{};
  s.nCount = 1;
  std::memset(s.szLastHost, '<', sizeof s.szLastHost);
  std::memset(s.szLastDate, '1', sizeof s.szLastDate);
  std::memset(s.szLastTime, '2', sizeof s.szLastTime);
  char host[128];
  std::memset(host, '>', sizeof host);
  std::string lt, gt;
  for (int i = 0; i < 63; ++i) lt += "&lt;";
  for (int i = 0; i < 127; ++i) gt += "&gt;";
  std::string page;
  RenderTemplate("~~~~~", 5, "", s, host, Append, &page);
  EXPECT_EQ(page, "         1<br>Last accessed by " + lt + " on " + std::string(63, '1') + " at " +
                      std::string(63, '2') + "<br>Current visitor:" + gt);
}

TEST(EscapeHtmlTest, EscapesExactlyTheFiveCharacters) {
  char out[128];
  EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f;#", out), 32u);
  EXPECT_STREQ(out, "a&amp;b&lt;c&gt;d&quot;e&#39;f;#");
  EXPECT_EQ(EscapeHtml("", out), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(EscapeHtml("\x80\xff/=`", out), 5u);
  EXPECT_STREQ(out, "\x80\xff/=`");
}

// RenderCounterPage on real files: the template is read through fileLog and
// the page goes to fileOut after what it already holds.
class RenderCounterPageTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/lumeno-page-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    templatePath_ = dir_ + "/pagcnt.html";
    outPath_ = dir_ + "/out.html";
    ASSERT_TRUE(out_.Open(outPath_.c_str(), CFile::modeCreate | CFile::modeWrite));
    out_.Write("H\n\n", 3);
  }
  void TearDown() override {
    out_.Close();
    ::unlink(templatePath_.c_str());
    ::unlink(outPath_.c_str());
    ::rmdir(dir_.c_str());
  }
  void SetMtime(std::int64_t utc) {
    const timeval times[2] = {{static_cast<time_t>(utc), 0}, {static_cast<time_t>(utc), 0}};
    ASSERT_EQ(::utimes(templatePath_.c_str(), times), 0);
  }
  void Render(const HitSummary& summary, const char* host) {
    RenderCounterPage(log_, out_, templatePath_.c_str(), summary, host);
  }

  std::string dir_, templatePath_, outPath_;
  CFile log_, out_;
};

TEST_F(RenderCounterPageTest, WorkedExample) {
  // Three hours behind UTC all year: 14:05:07 local is 17:05:07 UTC.
  testkit::ScopedTz tz("<-03>3");
  testkit::WriteFile(templatePath_, "A^B~~~~~C");
  SetMtime(testkit::Utc(1995, 8, 9, 17, 5, 7));
  Render(Summary(42, "192.0.2.7", "08/08/95", "23:59:01"), "198.51.100.4");
  EXPECT_FALSE(out_.IsOpen());
  EXPECT_FALSE(log_.IsOpen());
  EXPECT_EQ(testkit::ReadFile(outPath_), "H\n\n"s + kWorkedPage);
}

TEST_F(RenderCounterPageTest, WholeTemplateIsReadWithItsNulBytes) {
  std::string templ(300000, 'x');
  templ[1000] = '\0';
  templ[299990] = '^';
  templ.replace(299992, 5, "~~~~~");
  testkit::WriteFile(templatePath_, templ);
  testkit::ScopedTz tz("UTC0");
  SetMtime(testkit::Utc(2001, 1, 3, 9, 4, 5));
  Render(Summary(2, "a", "b", "c"), "d");
  std::string expected = "H\n\n" + templ.substr(0, 299990) + "01/03/01 09:04:05" + templ.substr(299991, 1) +
                         "         2<br>Last accessed by a on b at c<br>Current visitor:d" + templ.substr(299997);
  EXPECT_EQ(testkit::ReadFile(outPath_), expected);
}

TEST_F(RenderCounterPageTest, EmptyTemplateFileGivesTheCounterBlock) {
  testkit::WriteFile(templatePath_, "");
  Render(Summary(1, "Unknown", "Unknown", "Unknown"), "v");
  EXPECT_EQ(testkit::ReadFile(outPath_), "H\n\n         1<br>Last accessed by Unknown on Unknown at Unknown<br>Current visitor:v");
}

// A template that can't be opened raises; the output keeps what it held
// and stays open for its owner to close.
TEST_F(RenderCounterPageTest, TemplateThatCantBeOpenedWritesNothing) {
  EXPECT_THROW(Render(Summary(1, "a", "b", "c"), "d"), CFileException);
  EXPECT_FALSE(log_.IsOpen());
  EXPECT_TRUE(out_.IsOpen());

  testkit::WriteFile(templatePath_, "^~~~~~");
  const int holder = ::open(templatePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(Render(Summary(1, "a", "b", "c"), "d"), CFileException);
  ::close(holder);
  EXPECT_FALSE(log_.IsOpen());
  out_.Close();
  EXPECT_EQ(testkit::ReadFile(outPath_), "H\n\n");
}

// Requests read the template together: another reader that shares it
// doesn't keep this one out.
TEST_F(RenderCounterPageTest, ATemplateReadByAnotherRequestIsReadToo) {
  testkit::WriteFile(templatePath_, "A~~~~~B");
  const int reader = ::open(templatePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
  Render(Summary(2, "a", "b", "c"), "d");
  ::close(reader);
  EXPECT_EQ(testkit::ReadFile(outPath_), "H\n\nA         2<br>Last accessed by a on b at c<br>Current visitor:dB");
}

}  // namespace
