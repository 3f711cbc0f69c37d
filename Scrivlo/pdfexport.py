"""The note as a PDF document: its title, its header, its text wrapped to the page, page numbers.

    render(title, header, text) -> bytes     the PDF (A4), in Debian's DejaVu Sans, embedded
    unprintable(text) -> str                 the characters of text the font lacks, each once
    install(app, write)                      "Export as PDF..." in app.menus["Note"]

A character the font lacks prints as U+FFFD, the replacement character, so the page shows that
something is missing where it is missing; the export's status line says how many there were.
Line breaks and runs of spaces are kept as typed; a word too long for a line is broken.
"""
import io
import re
import tkinter.filedialog
from xml.sax.saxutils import escape

from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas
from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer

FONT_FOLDER = "/usr/share/fonts/truetype/dejavu/"
REGULAR, BOLD = "Scrivlo-DejaVuSans", "Scrivlo-DejaVuSans-Bold"
FONTS = {REGULAR: FONT_FOLDER + "DejaVuSans.ttf", BOLD: FONT_FOLDER + "DejaVuSans-Bold.ttf"}
REPLACEMENT = "\ufffd"
HEADER_FIELDS = [("client", "Client"), ("date", "Session date"), ("session_type", "Session type")]
TAB = "    "
MARGIN = 20 * mm

TEXT = ParagraphStyle("note", fontName=REGULAR, fontSize=11, leading=15, splitLongWords=1)
TITLE = ParagraphStyle("title", fontName=BOLD, fontSize=16, leading=21, spaceAfter=6)
FOOTER_SIZE = 9

# A paragraph drops the spaces that start a line and folds a run of them into one.
_SPACES = re.compile(r"^ +| {2,}")
_covered = []


def _fonts():
    """Register the fonts once per process and return the code points both faces have glyphs for."""
    if not _covered:
        for name, path in FONTS.items():
            pdfmetrics.registerFont(TTFont(name, path))
        regular, bold = (set(pdfmetrics.getFont(name).face.charToGlyph) for name in (REGULAR, BOLD))
        # The font's subsets keep 16-bit codes: U+1F600 would print as U+1F60, another character.
        _covered.append(frozenset(point for point in regular & bold if point <= 0xFFFF))
    return _covered[0]


def unprintable(text):
    """The characters of text that print as REPLACEMENT, in order of first appearance."""
    covered = _fonts()
    found = []
    for character in text.replace("\t", TAB):
        if character != "\n" and ord(character) not in covered and character not in found:
            found.append(character)
    return "".join(found)


def _markup(line):
    """One line of text as paragraph markup that prints every character as typed (or REPLACEMENT)."""
    line = line.replace("\t", TAB)
    missing = unprintable(line)
    if missing:
        line = "".join(REPLACEMENT if character in missing else character for character in line)
    line = _SPACES.sub(lambda run: "\u00a0" * len(run.group()) if run.start() == 0
                       else "\u00a0" * (len(run.group()) - 1) + " ", line)
    return escape(line)


def _paragraphs(text, style):
    """A paragraph for each line of text, an empty line as a space of one line's height."""
    return [Paragraph(_markup(line), style) if line.strip() else Spacer(1, style.leading)
            for line in text.split("\n")]


class _NumberedCanvas(canvas.Canvas):
    """Numbers the pages "Page n of N", which needs every page laid out before the first is written."""

    def __init__(self, *arguments, **options):
        canvas.Canvas.__init__(self, *arguments, **options)
        self._pages = []

    def showPage(self):
        self._pages.append(dict(self.__dict__))
        self._startPage()

    def save(self):
        for page in self._pages:
            self.__dict__.update(page)
            self.setFont(REGULAR, FOOTER_SIZE)
            self.drawCentredString(A4[0] / 2, MARGIN / 2, "Page %d of %d" % (self._pageNumber, len(self._pages)))
            canvas.Canvas.showPage(self)
        canvas.Canvas.save(self)


def render(title, header, text):
    """The note as PDF bytes: its title (if any) in bold, the header's fields, then the text."""
    _fonts()
    output = io.BytesIO()
    document = SimpleDocTemplate(output, pagesize=A4, leftMargin=MARGIN, rightMargin=MARGIN, topMargin=MARGIN,
                                 bottomMargin=MARGIN, title=title.replace("\n", " "), creator="Scrivlo")
    story = [Paragraph(_markup(title), TITLE)] if title else []
    story += [Paragraph(_markup("%s: %s" % (label, header.get(key, ""))), TEXT) for key, label in HEADER_FIELDS]
    story.append(Spacer(1, TEXT.leading))
    story += _paragraphs(text, TEXT)
    document.build(story, canvasmaker=_NumberedCanvas)
    return output.getvalue()


def export(app, write):
    """Ask where, and write the note shown in app there as a PDF through write(path, data)."""
    path = tkinter.filedialog.asksaveasfilename(
        parent=app.root, title="Scrivlo: export PDF", defaultextension=".pdf",
        filetypes=[("PDF documents", "*.pdf")], initialfile=(app.note.title or "note") + ".pdf")
    if not path:
        return None
    title, header, text = app.note.title, app.header.get(), app.note.content()
    write(path, render(title, header, text))
    everything = title + "".join(header.values()) + text
    missing = unprintable(everything)
    lacking = sum(1 for character in everything if character in missing)
    app.show_status("Exported to %s" % path + (
        "; the font lacks %d of its characters, printed as %s" % (lacking, REPLACEMENT) if lacking else ""))
    return path


def install(app, write):
    """Add "Export as PDF..." to the Note menu; write(path, data) replaces the file at path atomically."""
    app.menus["Note"].add_command(label="Export as PDF...", command=lambda: export(app, write))
