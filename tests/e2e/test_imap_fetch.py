"""FETCH and SEARCH over a whole folder against imaplib: more messages than
the server reads from its store at once and more bytes than it sends in one
piece, answered the same before and after their structures are cached; and
a message whose mail file went missing is left out whole while the others
come."""

import imaplib
import os
import re
import unittest
import warnings

from gateway import Gateway
from imap_util import deliver, imap

ALPHA = b"From: Ann <ann@far.example>\r\nSubject: alpha Needle\r\n\r\n.dot line\r\n..two\r\nend\r\n"
BETA = b"From: Bob <bob@far.example>\r\nSubject: =?utf-8?q?b=C3=A9ta?=\r\n\r\n" + b"x" * 3000 + b"\r\n"
COPIES = 9  # 2 << 9 = 1024 messages: more than one batch of the store and of the output


def setUpModule():
    warnings.simplefilter("ignore", ResourceWarning)


def fetched(data):
    """{sequence number: (response head, literal)} of imaplib's FETCH data."""
    out = {}
    for item in data:
        if isinstance(item, tuple) and (number := re.match(rb"(\d+) \(", item[0])):
            out[int(number.group(1))] = item
    return out


class WholeFolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.g = Gateway()
        cls.g.start()
        cls.client = imap(cls.g)
        for message in (ALPHA, BETA):
            assert cls.client.append("Archive", None, None, message)[0] == "OK"
        cls.client.select("Archive")
        for _ in range(COPIES):
            assert cls.client.copy("1:*", "Archive")[0] == "OK"
        cls.count = 2 << COPIES

    @classmethod
    def tearDownClass(cls):
        cls.client.logout()
        cls.g.cleanup()

    def test_every_message_comes_whole_and_the_cached_structures_answer_alike(self):
        answers = []
        for _ in range(2):  # parsed on the first FETCH, from the cache on the second
            typ, data = self.client.fetch("1:*", "(UID RFC822.SIZE ENVELOPE BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            answers.append(data)
            messages = fetched(data)
            self.assertEqual(sorted(messages), list(range(1, self.count + 1)))
            for n, (head, body) in messages.items():
                expected = ALPHA if n % 2 else BETA
                self.assertEqual(body, expected, n)
                self.assertIn(b"RFC822.SIZE %d " % len(expected), head)
                self.assertIn(b'"alpha Needle"' if n % 2 else b'"=?utf-8?q?b=C3=A9ta?="', head)
        self.assertEqual(answers[0], answers[1])
        # A set out of order and with gaps is answered for each message it names.
        typ, data = self.client.fetch(f"{self.count},3,600:601", "(BODY.PEEK[TEXT] BODY.PEEK[]<0.6>)")
        self.assertEqual(typ, "OK")
        self.assertEqual(sorted(fetched(data)), [3, 600, 601, self.count])
        self.assertIn(b"BODY[]<0> {6}", b"".join(d[0] for d in data if isinstance(d, tuple)))

    def test_subject_search_decodes_and_folds_across_the_folder(self):
        odd = [str(n) for n in range(1, self.count + 1, 2)]
        even = [str(n) for n in range(2, self.count + 1, 2)]
        for needle, expected in (("needle", odd), ("ALPHA NEEDLE", odd), ("BÉTA", even), ("nothing", [])):
            self.client.literal = needle.encode()
            typ, data = self.client.search("UTF-8", "SUBJECT")
            self.assertEqual(typ, "OK")
            self.assertEqual(data[0].decode().split(), expected, needle)


class MissingFileTest(unittest.TestCase):
    def setUp(self):
        self.g = Gateway()
        self.addCleanup(self.g.cleanup)
        self.g.start()

    def test_a_message_whose_file_went_is_left_out_and_the_rest_come(self):
        for n in range(3):
            deliver(self.g, subject=f"m{n}")
        client = imap(self.g)
        client.select("INBOX")
        for name in self.g.mail_files():
            with open(self.g.path(name), "rb") as f:
                if b"Subject: m1\r\n" in f.read():
                    os.unlink(self.g.path(name))
        typ, data = client.fetch("1:3", "(UID BODY.PEEK[])")
        self.assertEqual(typ, "NO")
        self.assertIn(b"[SERVERBUG]", data[0])
        messages = fetched(client.untagged_responses.pop("FETCH"))
        self.assertEqual(sorted(messages), [1, 3])
        for n, (head, body) in messages.items():
            self.assertTrue(re.match(rb"%d \(UID %d BODY\[\] \{\d+\}" % (n, n), head), head)
            self.assertIn(b"Subject: m%d\r\n" % (n - 1), body)
        # The session goes on.
        self.assertEqual(client.fetch("3", "(UID)")[0], "OK")
        client.logout()


if __name__ == "__main__":
    unittest.main()
