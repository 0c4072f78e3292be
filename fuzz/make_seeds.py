#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are small valid inputs: archives written by libarchive (the writer the
archive tests use, through ctypes) or Python's own writers, office packages
with the parts the plugins read, sample files from tests/fixtures, and
hand-written messages and records. Run again after changing it; the output is
kept in the repository, so the fuzz run needs nothing of this.
"""
import bz2
import ctypes
import ctypes.util
import gzip
import io
import json
import lzma
import os
import shutil
import struct
import subprocess
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")
FIX = os.path.join(ROOT, "tests", "fixtures")

VISA = "4111111111111111"
MC = "5555 5555 5555 4444"
TEXT = ("Order 17\ncard " + VISA + " exp 12/29\nsecond " + MC + "\n").encode()


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def fixture(target, rel):
    put(target, os.path.basename(rel), open(os.path.join(FIX, rel), "rb").read())


def zip_of(members, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return b.getvalue()


# libarchive through ctypes: 7z and the pax tar the archive tests write.
_la = ctypes.CDLL(ctypes.util.find_library("archive"))
_la.archive_write_new.restype = ctypes.c_void_p
_la.archive_entry_new.restype = ctypes.c_void_p
for fn in ("archive_write_set_format_7zip", "archive_write_set_format_pax_restricted",
           "archive_write_close", "archive_write_free", "archive_write_set_bytes_in_last_block"):
    getattr(_la, fn).argtypes = [ctypes.c_void_p] + ([ctypes.c_int] if "bytes" in fn else [])
_la.archive_write_open_memory.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_size_t)]
_la.archive_entry_set_pathname.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
_la.archive_entry_set_size.argtypes = [ctypes.c_void_p, ctypes.c_int64]
_la.archive_entry_set_filetype.argtypes = [ctypes.c_void_p, ctypes.c_uint]
_la.archive_entry_set_perm.argtypes = [ctypes.c_void_p, ctypes.c_uint]
_la.archive_write_header.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_la.archive_write_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
_la.archive_entry_free.argtypes = [ctypes.c_void_p]


def libarchive(fmt, members):
    a = _la.archive_write_new()
    getattr(_la, "archive_write_set_format_" + fmt)(a)
    _la.archive_write_set_bytes_in_last_block(a, 1)
    buf = ctypes.create_string_buffer(1 << 20)
    used = ctypes.c_size_t(0)
    _la.archive_write_open_memory(a, buf, len(buf), ctypes.byref(used))
    for name, data in members:
        e = _la.archive_entry_new()
        _la.archive_entry_set_pathname(e, name.encode())
        _la.archive_entry_set_size(e, len(data))
        _la.archive_entry_set_filetype(e, 0o100000)
        _la.archive_entry_set_perm(e, 0o644)
        _la.archive_write_header(a, e)
        _la.archive_write_data(a, data, len(data))
        _la.archive_entry_free(e)
    _la.archive_write_close(a)
    _la.archive_write_free(a)
    return buf.raw[:used.value]


def tar_of(members):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in members:
            i = tarfile.TarInfo(name)
            i.size = len(data)
            t.addfile(i, io.BytesIO(data))
    return b.getvalue()


def pdf(pages):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [%s] /Count %d >>" %
            (" ".join("%d 0 R" % (4 + 2 * i) for i in range(len(pages))), len(pages)),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for i, text in enumerate(pages):
        content = "BT /F1 12 Tf 72 720 Td (%s) Tj ET" % text
        objs.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
                    "<< /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (5 + 2 * i))
        objs.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = "%PDF-1.4\n"
    offs = []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offs)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out


NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def xlsx():
    return zip_of([
        ("[Content_Types].xml", '<?xml version="1.0"?><Types/>'),
        ("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Cards" '
         'sheetId="1" r:id="rId1"/><sheet name="Z\u00fcrich" sheetId="2" r:id="rId2"/></sheets>'
         '</workbook>' % (NS, REL)),
        ("xl/sharedStrings.xml", '<sst xmlns="%s"><si><t>%s</t></si><si><r><t>4111 1111</t></r>'
         '<r><t xml:space="preserve"> 1111 1111</t></r></si></sst>' % (NS, MC)),
        ("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1" '
         't="s"><v>0</v></c><c r="B1"><v>42.5</v></c><c t="inlineStr"><is><t>x</t></is></c>'
         '</row><row r="3"><c t="s"><v>1</v></c><c t="str"><f>A1</f><v>Gr\u00fc\u00dfe</v></c>'
         '</row></sheetData></worksheet>' % NS),
        ("xl/worksheets/sheet2.xml", '<x:worksheet xmlns:x="%s"><x:sheetData><x:row r="2">'
         '<x:c><x:v>%s</x:v></x:c></x:row></x:sheetData></x:worksheet>' % (NS, VISA)),
    ])


def docx():
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    return zip_of([
        ("[Content_Types].xml", '<?xml version="1.0"?><Types/>'),
        ("word/document.xml", '<w:document xmlns:w="%s"><w:body><w:p><w:r><w:t>card %s</w:t>'
         '</w:r></w:p><w:p><w:r><w:t xml:space="preserve">4111 1111 </w:t></w:r><w:r><w:tab/>'
         '<w:t>1111 1111</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>%s</w:t></w:r>'
         '</w:p></w:tc></w:tr></w:tbl></w:body></w:document>' % (w, VISA, MC)),
        ("word/footnotes.xml", '<w:footnotes xmlns:w="%s"><w:footnote><w:p><w:r><w:t>note'
         '</w:t></w:r></w:p></w:footnote></w:footnotes>' % w),
    ])


def xlsb():
    parts = [("xl/workbook.bin", b"\x83\x01\x00"),
             ("xl/sharedStrings.bin", b"\x9f\x01\x08" + VISA.encode())]
    for i in (1, 2):
        parts.append(("xl/worksheets/sheet%d.bin" % i, b"\x01\x02 sheet " + TEXT))
    return zip_of(parts)


RTF = [
    r"{\rtf1\ansi\deff0{\fonttbl{\f0 Times;}}{\colortbl;\red0\green0\blue0;}"
    r"\pard card 4111 1111 1111 1111\par second \u53?5555555555554444\tab end}",
    r"{\rtf1\ansi\uc1{\*\generator x;}{\info{\title t}}\pard caf\'e9 "
    r"{\field{\*\fldinst HYPERLINK x}{\fldrslt 4111111111111111}}\line\~\emdash}",
    r"{\rtf1{\pict\pngblip 89504e47}{\object{\*\objdata 0102}}\u-3913?\uc2\u8364??x}",
]

MBOX = ("From alice@example.com Mon Jan  1 00:00:00 2024\nFrom: alice@example.com\n"
        "To: bob@example.com\nSubject: order\n\ncard %s\n\n"
        "From carol@example.com Tue Jan  2 00:00:00 2024\nFrom: carol@example.com\n"
        "Subject: =?UTF-8?B?w7xiZXI=?=\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        "pay=20%s\n--b1\nContent-Type: application/zip; name=\"a.zip\"\n"
        "Content-Transfer-Encoding: base64\n\n%s\n--b1--\n")


def sqlite_db():
    """Two tables with cards, one without text columns, a view and an index."""
    import sqlite3
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "db.sqlite")
        db = sqlite3.connect(path)
        db.executescript(
            "PRAGMA page_size=512;"
            "CREATE TABLE orders(id INTEGER PRIMARY KEY, name TEXT, card TEXT, note BLOB);"
            "CREATE TABLE nums(a INTEGER, b REAL);"
            "CREATE TABLE \"odd name\"(k TEXT, v VARCHAR(40));"
            "CREATE VIEW cards AS SELECT card FROM orders;"
            "CREATE INDEX orders_card ON orders(card);")
        db.executemany("INSERT INTO orders(name, card, note) VALUES (?, ?, ?)",
                       [("a", VISA, b"x"), ("b", MC, None), ("c", "none", TEXT)])
        db.execute("INSERT INTO nums VALUES (4111111111111111, 1.5)")
        db.execute("INSERT INTO \"odd name\" VALUES ('k', ?)", ("card " + VISA,))
        db.commit()
        db.close()
        return open(path, "rb").read()


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    import base64
    small = [("a.txt", TEXT), ("dir/b.csv", b"id,card\n1," + VISA.encode() + b"\n")]
    put("plugin_zip", "deflated.zip", zip_of(small))
    put("plugin_zip", "stored.zip", zip_of(small, zipfile.ZIP_STORED))
    put("plugin_zip", "nested.zip", zip_of([("in.zip", zip_of(small)), ("c.txt", TEXT)]))
    put("plugin_xps", "doc.xps", zip_of([
        ("FixedDocSeq.fdseq", "<FixedDocumentSequence/>"),
        ("Documents/1/Pages/1.fpage", '<FixedPage><Glyphs UnicodeString="card %s"/></FixedPage>'
         % VISA)]))
    put("plugin_gz", "a.gz", gzip.compress(TEXT))
    put("plugin_gz", "tar.gz", gzip.compress(tar_of(small)))
    put("plugin_bz2", "a.bz2", bz2.compress(TEXT))
    put("plugin_bz2", "tar.bz2", bz2.compress(tar_of(small)))
    put("plugin_xz", "a.xz", lzma.compress(TEXT))
    put("plugin_xz", "tar.xz", lzma.compress(tar_of(small)))
    zst = subprocess.run(["zstd", "-q", "-c"], input=TEXT, stdout=subprocess.PIPE, check=True)
    put("plugin_zstd", "a.zst", zst.stdout)
    zst = subprocess.run(["zstd", "-q", "-c"], input=tar_of(small), stdout=subprocess.PIPE,
                         check=True)
    put("plugin_zstd", "tar.zst", zst.stdout)
    put("plugin_tar", "ustar.tar", tar_of(small))
    put("plugin_tar", "pax.tar", libarchive("pax_restricted", small))
    put("plugin_7z", "a.7z", libarchive("7zip", small))
    for f in ("rar4_basic.rar", "rar5_compressed.rar", "rar5_solid.rar", "rar5_stored.rar",
              "rar5_zip_in_rar.rar", "rar4_encrypted_data.rar"):
        fixture("plugin_rar", "rar/" + f)
    put("plugin_pdf", "two-pages.pdf", pdf(["card " + VISA, "second " + MC]))
    fixture("plugin_pdf", "docs/cards.pdf")
    for i, r in enumerate(RTF):
        put("plugin_rtf", "doc%d.rtf" % i, r)
        put("rtf_to_text", "doc%d.rtf" % i, r)
    put("plugin_xlsx", "book.xlsx", xlsx())
    put("plugin_xlsm", "book.xlsm", xlsx())
    put("plugin_docx", "doc.docx", docx())
    put("plugin_xlsb", "book.xlsb", xlsb())
    fixture("plugin_xls", "docs/cards.xls")
    fixture("xls_convert", "docs/cards.xls")
    fixture("xls_convert", "docs/numbers.xls")
    put("dbfile_sqlite", "cards.sqlite", sqlite_db())
    fixture("dbfile_access", "mdb/testV1997.mdb")
    fixture("access_convert", "mdb/testV1997.mdb")
    put("plugin_mbox", "two.mbox", MBOX % (VISA, MC, base64.b64encode(zip_of(small)).decode()))
    for f in ("note.msg", "qwerty_1-orig.msg"):
        fixture("plugin_msg", "msg/" + f)
    fixture("pstdump", "pst/dist-list.pst")

    put("ascii_smash", "utf8.txt", "Z\u00fcrich \u0391\u03b8\u03ae\u03bd\u03b1 4111 \u20ac\n")
    put("ascii_smash", "bytes.bin", b"\xff\xfe\xc3\x28 \xe2\x82 ascii \x7f\x80")
    for t in os.listdir(OUT):
        if t.startswith("plugin_"):
            for f in os.listdir(os.path.join(OUT, t)):
                put("file_type", f, open(os.path.join(OUT, t, f), "rb").read()[:1024])
    put("file_type", "text.txt", TEXT)
    put("file_type", "utf16.txt", "\ufeffcard 4111".encode("utf-16-le"))

    jobs = {"job0001": {"jid": "job0001", "tmod": "chd_fs",
                        "start": {"__$cls__": "DTFMT1", "val": "2026-03-01T09:00:00"},
                        "end": {"__$cls__": "DTFMT1", "val": "2026-03-01T13:00:00"},
                        "prefs": {"fs_scanner": {"recurse_limit": 5, "bl_file_ext": ["exe"]},
                                  "text_scanner": {"context_length": 40}},
                        "parms": {"dirs": ["/srv"]}},
            "job0002": {"jid": "job0002", "tmod": "dummy",
                        "start": {"__$cls__": "DTFMT1", "val": "2026-03-02T00:00:00"},
                        "end": {"__$cls__": "DTFMT1", "val": "2027-01-01T00:00:00"},
                        "prefs": {}}}
    yj = "YOUR_JOBS\n--\n" + json.dumps(jobs)
    put("agent_loop", "jobs.txt", yj + "\n==\nPING\n--\n1767225600.5\n==\nABORT_JOB\n--\njob0002")
    put("agent_loop", "abort-running.txt", yj + "\n==\nREQ_AGENT_INFO\n==\nABORT_JOB\n--\njob0001"
        "\n==\nYOUR_JOBS\n--\n{}")
    put("wire", "server.txt", yj + "\n==\nPING\n--\n1767225600.5\n==\nPONG\n--\nc\n==\n"
        "REQ_AGENT_INFO\n==\nABORT_JOB\n--\njob0001")
    put("wire", "agent.txt", "0123456789abcdef\n--\nJOB_MESSAGE\n--\n" + json.dumps(
        {"jid": "job0001", "txt": "hello", "lvl": 6, "mkey": "k", "ext": ""}) +
        "\n==\n0123456789abcdef\n--\nPING\n--\n17.5\n==\n0123456789abcdef\n--\nWHAT_JOBS"
        "\n==\n0123456789abcdef\n--\nJOB_PROGRESS\n--\n" +
        json.dumps({"job0001": {"pstate": "RUNNING", "oprog": 50}}))
    put("wire", "hit.txt", "file_v307\n--\n" + json.dumps({"path": "/a", "status": "Scanned"}))

    def frame(b):
        return struct.pack(">I", len(b)) + b
    ipc = (frame(b'{"k":"ev","n":"initDone"}') + frame(b'{"k":"q","n":"progress","d":{"oprog":5}}')
           + frame(b"\x00b\x05reply" + struct.pack(">I", 2) + frame(b"ab") + frame(b"\xff"))
           + frame(b"\x00t\x07toagent" + b"scan /srv") + frame(b'{"k":"ev","n":"stop"}'))
    put("ipc", "frames.bin", ipc)
    put("ipc", "short.bin", frame(b'{"k":"q","n":"q","d":[1,"x",null]}') + b"\x00\x00\x01")

    put("envelope", "record.json", b"\x00" + json.dumps({"typ": "PAN", "val": VISA}).encode())
    put("envelope", "header.bin", b"\x01TVX1" + bytes(range(64)))

    path_rec = {"aid": "0123456789abcdef", "job": "job0001", "path": "/srv/a.zip/b.txt",
                "status": "Scanned", "reason": "", "ext": "", "mime": "text/plain", "magic": "",
                "menc": "", "TL": {"hostname": "h", "fsize": 12}, "uscookie": "c",
                "monocount": 3}
    hit_rec = {"aid": "0123456789abcdef", "job": "job0001", "typ": "PAN", "subtyp": 0,
               "val": VISA, "smatch": "4111 1111 1111 1111", "snip0": "card ", "snip1": " exp",
               "ctx": "/srv/a.txt", "lineno": 2, "start": 5, "end": 24, "TL": {"size": 1},
               "uscookie": "c", "monocount": 1}
    put("collector_records", "path.txt", "file_v307\n--\n" + json.dumps(path_rec))
    put("collector_records", "hit.txt", "hit_v307\n--\n" + json.dumps(hit_rec))
    put("collector_records", "sealed.txt", "hit_C_v307\n--\nTVX1" + "A" * 80)

    put("toml_config", "agent.cfg", '[agent]\nserver = "127.0.0.1"\ncmd_port = 55555\n'
        'hit_port = 55559\ntest_ping_interval = 2.5\n\n[dirs]\nroot = "/tmp/x"\n\n'
        '[fs_scanner]\nbl_file_ext = ["exe", "dll"]\nrecurse_limit = 30\n'
        'when = 1979-05-27T07:32:00Z\n[[db.list]]\nname = "a"\n')
    put("prefs", "prefs.json", json.dumps({"fs_scanner": {"recurse_limit": 12,
                                                          "bl_file_ext": ["exe", "dll"],
                                                          "bl_paths": "[\"/proc/\"]",
                                                          "max_hits_per_file": 100},
                                           "text_scanner": {"context_length": 60,
                                                            "custom_bins": ["411111", 5105],
                                                            "overscan": "on"}}))
    ssrp = (b"ServerName;DB1;InstanceName;MSSQLSERVER;IsClustered;No;Version;15.0.2000.5;"
            b"tcp;1433;;ServerName;DB1;InstanceName;SALES;IsClustered;No;Version;14.0;np;"
            b"\\\\DB1\\pipe\\sql\\query;;")
    put("ssrp", "two.bin", b"\x05" + struct.pack("<H", len(ssrp)) + ssrp)
    put("path_record", "seed.bin", b"\x10/srv/caf\xe9/a.txt\x07Scanned\x00" +
        json.dumps({"TL": {"fsize": 3}, "f0n": "x"}).encode())
    put("hit_record", "seed.bin", TEXT + b"\x01\x00\x05\x00\x18\x00" +
        json.dumps({"ctx": "/srv/a.txt", "job": "J1", "TL": {"size": 1}}).encode())


if __name__ == "__main__":
    main()
