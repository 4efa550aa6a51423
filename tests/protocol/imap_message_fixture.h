#pragma once
// A nested message for the IMAP structure tests: a multipart/mixed holding a
// multipart/alternative, a message/rfc822 that is itself a multipart (with a
// part without a header and an attachment), and a plain message/rfc822.

#include <string_view>

namespace postbox::imap::testing {

inline constexpr std::string_view kNestedMessage =
    "From: =?utf-8?q?J=C3=B6rg?= Kunde <joerg@example.org>\r\n"
    "To: Office <office@wendmoor.test>, \"Smith, Ann\" <ann@wendmoor.test>\r\n"
    "Cc: Team: bob@wendmoor.test, carl@wendmoor.test;\r\n"
    "Subject: Quarterly\r\n"
    " report\r\n"
    "Date: Tue, 3 Mar 2026 10:15:00 +0100\r\n"
    "Message-ID: <q1@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hello =C3=A4\r\n"
    "second line\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hello</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Description: forwarded\r\n"
    "\r\n"
    "From: ann@wendmoor.test\r\n"
    "Subject: inner\r\n"
    "Content-Type: multipart/mixed; boundary=deep\r\n"
    "\r\n"
    "--deep\r\n"
    "\r\n"
    "plain default part\r\n"
    "--deep\r\n"
    "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Language: en, de\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--deep--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: plain inner\r\n"
    "\r\n"
    "just text\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

} // namespace postbox::imap::testing
