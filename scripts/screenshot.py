"""Render the Scrivlo main window with a small sample library and a note, and save a picture of it.

    python scripts/screenshot.py [OUTPUT [WIDTHxHEIGHT]]     (default: docs/window.png at the default size)

Run it with an interpreter that has Scrivlo installed; it needs xdotool. Without DISPLAY it starts a private Xvfb and
ends it afterwards, its screen 1366 x 768. The picture is taken with ImageMagick's ``import``. The records live in a
temporary folder, never in the installed package's.
"""
import os
import shutil
import subprocess
import sys
import tempfile

DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "window.png")

SAMPLE = {
    "Focus of Session": ["", "Reviewed treatment goals", "Explored recent stressors"],
    "Interventions Used": ["", "CBT thought record", "Motivational interviewing"],
    "Progress": ["", "Steady improvement reported"],
    "Risk Assessment": ["", "No current risk identified"],
    "Actions Taken": ["", "Safety plan reviewed"],
    "Plan": ["", "Continue weekly sessions"],
    "General": [""],
}
# Lists to show a pick in, by position, so that the picture has text in fields and lists.
PICKS = {0: 1, 1: 1, 5: 1}
NOTE = "Client attended on time and engaged well.\n"
HEADER = {"client": "Client B", "date": "2026-03-01", "session_type": "Progress review"}
QUERY = "re"


def start_xvfb():
    """Start a private X server; return its process and display name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1366x768x24", "-nolisten",
                             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + number


def screen_area(root):
    """Return the main window's rectangle on the screen, menu bar included, as ImageMagick geometry."""
    # Tk draws the menu bar as a clone of the menu, named "#" + the menu's name, above the window.
    bar = root.tk.call("winfo", "height", str(root) + "#" + root.cget("menu").lstrip("."))
    return "{}x{}+{}+{}".format(root.winfo_width(), root.winfo_height() + bar, root.winfo_rootx(),
                                root.winfo_rooty() - bar)


def render(output, size):
    """Open the main window as the application does, with the sample library, and capture it."""
    from Scrivlo import datafolder, ledgerbox
    from Scrivlo.app import Application, open_root

    base = tempfile.mkdtemp(prefix="scrivlo-shot-")
    try:
        datafolder.use(base)
        ledgerbox.save("Descriptors", SAMPLE, True, 1)
        root, reason = open_root()
        if root is None:
            raise SystemExit(reason)
        application = Application(root)
        panel = application.panel
        for position, choice in PICKS.items():
            panel.saved_descriptors[position].current(choice)
            panel.saved_descriptors[position].event_generate("<<ComboboxSelected>>")
        application.note.show("Intake", NOTE, HEADER)
        application.add_fields()
        application.finder.query.set(QUERY)
        application.show_status("Saved 'Intake' at 14:05")
        if size:
            root.geometry(size)
        root.deiconify()
        root.update()
        root.after(300)
        root.update()
        # The frame window holds the menu bar too, but import draws only its own area: cut its
        # rectangle out of the whole screen instead.
        subprocess.run(["import", "-window", "root", "-crop", screen_area(root), "+repage", output],
                       check=True)
        root.destroy()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT)
    size = sys.argv[2] if len(sys.argv) > 2 else None
    if shutil.which("import") is None:
        raise SystemExit("ImageMagick's import is needed: apt-get install imagemagick")
    xvfb = None
    if not os.environ.get("DISPLAY"):
        xvfb, os.environ["DISPLAY"] = start_xvfb()
    try:
        render(output, size)
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
    print(output)


if __name__ == "__main__":
    main()
