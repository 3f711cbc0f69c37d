"""Render the Scrivlo main window with a small sample library and save a picture of it.

    python scripts/screenshot.py [OUTPUT]        (default: docs/panel.png)

Run it with an interpreter that has Scrivlo installed. Without DISPLAY it starts a private Xvfb and
ends it afterwards. The picture is taken with ImageMagick's ``import``. The records live in a
temporary folder, never in the installed package's.
"""
import os
import shutil
import subprocess
import sys
import tempfile

DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "panel.png")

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


def start_xvfb():
    """Start a private X server; return its process and display name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        xvfb.kill()
        xvfb.wait()
        raise SystemExit("Xvfb did not start")
    return xvfb, ":" + number


def render(output):
    """Open the main window as the application does, with the sample library, and capture it."""
    from Scrivlo import ledgerbox
    from Scrivlo.__main__ import build, open_main_window

    base = tempfile.mkdtemp(prefix="scrivlo-shot-")
    try:
        ledgerbox.ROOTDIR = base
        for folder in ("templates", "saved_descriptors", "cache"):
            os.mkdir(os.path.join(base, folder))
        ledgerbox.save("Descriptors", SAMPLE, True, 1)
        root = open_main_window()
        if root is None:
            raise SystemExit(1)
        panel = build(root)
        for position, choice in PICKS.items():
            panel.saved_descriptors[position].current(choice)
            panel.saved_descriptors[position].event_generate("<<ComboboxSelected>>")
        root.update()
        root.after(300)
        root.update()
        subprocess.run(["import", "-window", root.wm_frame(), output], check=True)
        root.destroy()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT)
    if shutil.which("import") is None:
        raise SystemExit("ImageMagick's import is needed: apt-get install imagemagick")
    xvfb = None
    if not os.environ.get("DISPLAY"):
        xvfb, os.environ["DISPLAY"] = start_xvfb()
    try:
        render(output)
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
    print(output)


if __name__ == "__main__":
    main()
