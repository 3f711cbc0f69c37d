"""The note as a PDF, read back with pdftotext, and the Note menu's "Export as PDF..."."""
import re
import subprocess
import tkinter
from unittest import mock

import pytest

from Scrivlo import pdfexport
from Scrivlo.notepane import NotePane
from tk_support import destroy_main_window, require_display

HEADER = {"client": "Zoë Brontë", "date": "2026-03-01", "session_type": "Progress – review"}


def pdf_text(data, tmp_path):
    path = tmp_path / "note.pdf"
    path.write_bytes(data)
    return subprocess.check_output(["pdftotext", "-enc", "UTF-8", str(path), "-"]).decode("utf-8")


def test_multi_page_note_has_its_header_every_line_and_page_numbers(tmp_path):
    text = "\n".join("Line %d: client reported sleeping better and fewer worries this week." % number
                     for number in range(1, 301))
    printed = pdf_text(pdfexport.render("Client B", HEADER, text), tmp_path)
    assert printed.startswith("Client B\nClient: Zoë Brontë\nSession date: 2026-03-01\nSession type: Progress – review")
    assert [int(found) for found in re.findall(r"Line (\d+):", printed)] == list(range(1, 301))
    pages = re.findall(r"Page (\d+) of (\d+)", printed)
    count = int(pages[0][1])
    assert count >= 5 and pages == [(str(page), str(count)) for page in range(1, count + 1)]


PRINTED_CASES = [
    # (text, what pdftotext reads back, the characters the font lacks)
    ("Client’s mood – “better”, café", "Client’s mood – “better”, café", ""),
    ("<b>bold?</b> & &amp; 5 < 6", "<b>bold?</b> & &amp; 5 < 6", ""),
    ("中文 note", "\ufffd\ufffd note", "中文"),
    ("page\x0cbreak", "page\ufffdbreak", "\x0c"),
    ("smile \U0001F600 done", "smile \ufffd done", "\U0001F600"),
    ("x" * 400, "x" * 400, ""),    # a word longer than a line is broken, not cut off
]


def test_characters_print_or_are_replaced_visibly(tmp_path):
    for text, expected, missing in PRINTED_CASES:
        printed = pdf_text(pdfexport.render("", HEADER, text), tmp_path)
        body = printed.split("Session type: Progress – review", 1)[1].split("Page 1 of 1", 1)[0]
        assert "".join(body.split()) == "".join(expected.split()), (text, printed)
        assert pdfexport.unprintable(text) == missing, text


def test_title_and_header_characters_the_font_lacks_are_replaced(tmp_path):
    printed = pdf_text(pdfexport.render("中 note", {"client": "\x07A", "date": "", "session_type": ""}, ""), tmp_path)
    assert printed.startswith("\ufffd note\nClient: \ufffdA\nSession date:\nSession type:\n")


@pytest.fixture(scope="module")
def root():
    require_display()
    root = tkinter.Tk()
    yield root
    destroy_main_window(root)


class Header:
    def get(self):
        return dict(HEADER)


class StandIn:
    """The host as the export sees it."""

    def __init__(self, root):
        self.root = root
        self.note = NotePane(root)
        self.header = Header()
        self.menus = {"Note": tkinter.Menu(root, tearoff=False)}
        self.statuses = []

    def show_status(self, text):
        self.statuses.append(text)


@pytest.fixture
def host(root):
    host = StandIn(root)
    yield host
    host.note.frame.destroy()
    host.menus["Note"].destroy()


def export_through_menu(host, answer, write):
    pdfexport.install(host, write)
    menu = host.menus["Note"]
    assert menu.entrycget("end", "label") == "Export as PDF..."
    with mock.patch.object(pdfexport.tkinter.filedialog, "asksaveasfilename", return_value=answer) as ask:
        menu.invoke("end")
    assert ask.call_args[1]["title"] == "Scrivlo: export PDF"


def test_export_writes_the_shown_note_and_says_where(host, tmp_path):
    host.note.show("Client B", "Slept well – 7 hours.\n中")
    written = []
    path = str(tmp_path / "b.pdf")
    export_through_menu(host, path, lambda *arguments: written.append(arguments))
    [(where, data)] = written
    assert where == path and "Slept well – 7 hours." in pdf_text(data, tmp_path)
    assert host.statuses == ["Exported to %s; the font lacks 1 of its characters, printed as \ufffd" % path]


def test_cancelled_or_failed_export_says_nothing_of_success(host, tmp_path):
    written = []
    export_through_menu(host, "", lambda *arguments: written.append(arguments))
    assert written == [] and host.statuses == []
    refuse = mock.Mock(side_effect=OSError(28, "No space left on device"))
    with mock.patch.object(pdfexport.tkinter.filedialog, "asksaveasfilename", return_value=str(tmp_path / "x.pdf")):
        with pytest.raises(OSError):
            pdfexport.export(host, refuse)
    assert host.statuses == []
