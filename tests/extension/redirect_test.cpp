// The raw redirect that ends every request, as the client receives it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "extension/extension.h"

namespace {

// A request record whose WriteClient records every call.
struct RecordingClient {
  // The bytes are copied during the call, so the checks do not depend on how long the sender's
  // buffer lives.
  struct Write {
    std::string bytes;
    DWORD flags;
  };
  std::vector<Write> writes;
  EXTENSION_CONTROL_BLOCK block{};

  // The block keeps this object's address, so a client must stay where it was constructed; a
  // copy's block would still record into the original.
  RecordingClient() {
    block.cbSize = sizeof(block);
    block.ConnID = this;
    block.WriteClient = &Record;
  }

  // Static because WriteClient is a plain function pointer; the connection handle carries the
  // object instead. On entry *bytes holds the number of bytes to send, so the text needs no
  // terminating NUL.
  static BOOL WINAPI Record(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    static_cast<RecordingClient*>(conn)->writes.push_back({std::string(static_cast<const char*>(buffer), *bytes), flags});
    return TRUE;
  }

  // The count covers the object's whole life, so a second redirect through the same client would
  // fail the check.
  std::string Redirect(const std::string& page, const std::string& faxno, const std::string& title, LONG uploadError,
                       LONG faxError, const std::string& errorText) {
    tormalin::WriteRedirect(&block, page.c_str(), faxno.c_str(), title.c_str(), uploadError, faxError,
                            errorText.c_str());
    EXPECT_EQ(writes.size(), 1u) << "exactly one WriteClient per redirect";
    if (writes.empty()) return {};
    EXPECT_EQ(writes.back().flags, 0u);
    return writes.back().bytes;
  }
};

std::string Redirect(const std::string& page, const std::string& faxno, const std::string& title, LONG uploadError,
                     LONG faxError, const std::string& errorText) {
  RecordingClient client;
  return client.Redirect(page, faxno, title, uploadError, faxError, errorText);
}

const std::string StatusLine = "HTTP/1.0 301 Redirected\n";

// Skips the 24 bytes of the status line and the 10 of "Location: ", so the value starts at offset
// 34 and runs to the next line feed. Relies on the layout that ExpectWellFormed asserts.
std::string Location(const std::string& response) {
  std::string::size_type start = StatusLine.size() + 10, end = response.find('\n', start);
  return response.substr(start, end - start);
}

// Asserts the response's shape: status line, one Location line, empty line,
// at most 1023 bytes, and every "%" starting a whole escape.
void ExpectWellFormed(const std::string& r) {
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_LE(r.size(), 1023u);
  ASSERT_EQ(r.compare(0, StatusLine.size() + 10, StatusLine + "Location: "), 0);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r.substr(r.size() - 2), "\n\n");
  // The first line feed after the status line must be the first of the closing two; one let
  // through from any value would be found earlier.
  EXPECT_EQ(r.find('\n', StatusLine.size()), r.size() - 2) << "one Location line only";
  EXPECT_EQ(r.find('\r'), std::string::npos);
  std::string location = Location(r);
  for (std::size_t i = 0; i < location.size(); ++i) {
    if (location[i] != '%') continue;
    EXPECT_TRUE(i + 2 < location.size() && std::isxdigit(static_cast<unsigned char>(location[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(location[i + 2])))
        << "cut escape at " << i;
  }
}

TEST(WriteRedirect, SendsTheExampleByteForByte) {
  std::string r = Redirect("ready.asp", "555", "letter.doc", 0, 0, "");
  EXPECT_EQ(r,
            "HTTP/1.0 301 Redirected\n"
            "Location: ready.asp?Faxno=555&Title=letter.doc&Error=0&FaxError=0&ErrorText=\n"
            "\n");
  // 24 for the status line, 10 for "Location: ", 66 for the target and 2 line feeds.
  EXPECT_EQ(r.size(), 102u);
}

TEST(WriteRedirect, CarriesEveryValueInItsPlace) {
  struct Case {
    std::string page, faxno, title;
    LONG upload, fax;
    std::string error, location;
  };
  // The lowest LONG is written as a subtraction because 2147483648 without its sign does not fit
  // 32 bits.
  const Case cases[] = {
      // An empty page: the Location begins with the "?".
      {"", "1", "a.doc", 0, 0, "", "?Faxno=1&Title=a.doc&Error=0&FaxError=0&ErrorText="},
      // The refusal of a bad session.
      {"done.asp", "555", "", 3, 0, "", "done.asp?Faxno=555&Title=&Error=3&FaxError=0&ErrorText="},
      {"ready.asp", "", "x", -2147483647 - 1, 27, "", "ready.asp?Faxno=&Title=x&Error=-2147483648&FaxError=27&ErrorText="},
      // Page and Faxno are URL text already and pass as they are, without CR and LF.
      {"/fax/ready.asp?lang=de&x=a:b", "%2B49+30\r\n", "x", 0, 0, "",
       "/fax/ready.asp?lang=de&x=a:b?Faxno=%2B49+30&Title=x&Error=0&FaxError=0&ErrorText="},
      // Title and ErrorText are raw text: escaped, without CR and LF.
      {"ready.asp", "5", "my report & co #1 100%+.doc", 0, 25, "The system cannot find the file specified.\r\n",
       "ready.asp?Faxno=5&Title=my%20report%20%26%20co%20%231%20100%25%2B.doc&Error=0&FaxError=25"
       "&ErrorText=The%20system%20cannot%20find%20the%20file%20specified."},
      {"ready.asp", "5", "Bericht-\xC3\xBC_~.pdf", 0, 0, "a\r\nb=c?d/e\t",
       "ready.asp?Faxno=5&Title=Bericht-%C3%BC_~.pdf&Error=0&FaxError=0&ErrorText=ab%3Dc%3Fd%2Fe%09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string r = Redirect(c.page, c.faxno, c.title, c.upload, c.fax, c.error);
    ExpectWellFormed(r);
    EXPECT_EQ(Location(r), c.location);
  }
}

TEST(WriteRedirect, KeepsTheBrowserOnTheSite) {
  // Ways for a target to leave the site: a scheme before the first slash, two leading slashes, and
  // backslashes, which browsers read as slashes. Browsers also drop tabs and line breaks inside a
  // URL, so "/\t/" turns into "//".
  const char* leaving[] = {
      "http://evil.example/", "HTTPS://evil.example/", "javascript:alert(1)", "data:text/html,x", "mailto:a@b",
      "//evil.example/",      " //evil.example/",      "\\\\evil.example\\",   "/\\evil.example/", "ready.asp\\x",
      "ready.asp\r\nSet-Cookie: a=b", "/\t/evil.example/", "ready\x7F.asp", "x:ready.asp?y",
  };
  for (const char* page : leaving) {
    SCOPED_TRACE(page);
    std::string r = Redirect(page, "555", "a.doc", 0, 0, "");
    ExpectWellFormed(r);
    // The page is replaced as a whole, not repaired, and the other values still arrive.
    EXPECT_EQ(Location(r), "ready.asp?Faxno=555&Title=a.doc&Error=0&FaxError=0&ErrorText=");
  }
  // A colon behind "?" or "#" cannot end a scheme, so these pass unchanged, as do relative paths
  // and bytes above 127.
  const char* staying[] = {"done.asp", "/site/done.asp", "sub/done.asp?when=12:00", "done.asp#a:b", "../done.asp",
                           "d\xC3\xB6ne.asp"};
  for (const char* page : staying) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Location(Redirect(page, "1", "", 0, 0, "")), std::string(page) + "?Faxno=1&Title=&Error=0&FaxError=0&ErrorText=");
  }
}

TEST(WriteRedirect, ShortensErrorTextThenTitleToKeepItsEmptyLine) {
  const std::string longText(2000, 'e');
  const std::string longEscapes(2000, ' ');  // three bytes each once escaped
  const std::string frame = "ready.asp?Faxno=555&Title=&Error=0&FaxError=7&ErrorText=";
  // 1023 - 24 - 10 - 56 - 2 = 931 bytes. Escapes of three bytes fill 930 of them (310 spaces),
  // which is why the escaped cases may end up to two bytes short of 1023.
  const std::size_t room = 1023 - StatusLine.size() - 10 - frame.size() - 2;  // for title and error text

  struct Case {
    const char* what;
    std::string title, error;
    std::size_t titleLength;  // bytes of the escaped title that stay
    std::size_t minLength;    // the response uses the room up to a cut escape
  };
  const Case cases[] = {
      {"error text shortened, title whole", "letter.doc", longText, 10, 1023},
      {"escaped error text shortened between escapes", "letter.doc", longEscapes, 10, 1021},
      {"title shortened, no error text", longText, "failed", room, 1023},
      {"escaped title shortened between escapes", longEscapes, "failed", room / 3 * 3, 1021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string r = Redirect("ready.asp", "555", c.title, 0, 7, c.error);
    ExpectWellFormed(r);
    EXPECT_GE(r.size(), c.minLength);
    std::string location = Location(r);
    std::size_t title = location.find("&Title=") + 7;
    // The next parameter has to follow right after the expected title bytes, so a title cut too
    // early or too late fails alike.
    EXPECT_EQ(location.find("&Error=0&FaxError=7&ErrorText="), title + c.titleLength);
  }
}

TEST(WriteRedirect, StaysWellFormedWhenPageAndFaxnoAloneAreTooLong) {
  // 1102 bytes, more than a whole response may have.
  const std::string page = "p/" + std::string(1100, 'a');
  std::string r = Redirect(page, "555", "a.doc", 0, 0, "");
  ExpectWellFormed(r);
  EXPECT_EQ(Location(r).rfind("ready.asp?Faxno=555&Title=a.doc", 0), 0u) << "an over-long page gives way to the default";

  // Faxno fills the room: title and error text give way, and the cut falls
  // on, inside or after an escape without splitting it.
  std::string faxno(1100, '5');
  // Beside the default page and empty title and error text, 934 bytes remain for Faxno. Unshifted,
  // the escape takes 933 to 935 and the cut would fall behind its "%", so 933 bytes stay. Shifted
  // by one it starts at 932, and 932 stay; shifted by two it ends at 933 and fits whole.
  faxno.replace(933, 3, "%2B");
  for (std::size_t shift = 0; shift < 3; ++shift) {
    SCOPED_TRACE(shift);
    std::string r2 = Redirect("ready.asp", faxno.substr(shift), "a.doc", 0, 0, "x");
    ExpectWellFormed(r2);
    std::string location = Location(r2);
    std::size_t number = location.find("?Faxno=") + 7, title = location.find("&Title=");
    std::string sent = location.substr(number, title - number);
    // 932 is the shortest of the three results, where the cut drops two bytes of an escape.
    EXPECT_GE(sent.size(), 932u);
    // rfind from position 0 finds a match at 0 or none, which makes it a test for a prefix.
    EXPECT_EQ(faxno.substr(shift).rfind(sent, 0), 0u) << "Faxno is cut, never changed";
    std::string name = location.substr(title + 7, location.find("&Error=") - title - 7);
    // One or two bytes left by a dropped escape may carry the start of the title; an empty title
    // passes too.
    EXPECT_EQ(std::string("a.doc").rfind(name, 0), 0u) << "what is left goes to the title";
    EXPECT_GE(r2.size(), 1021u);
  }
}

}  // namespace
