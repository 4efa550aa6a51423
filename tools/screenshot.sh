#!/usr/bin/env bash
# Screenshots of the desktop gateway for the README, made under Xvfb with the
# trayer tray host: the window with postboxes and delivered mail, the window
# while the billboard scrolls to its next banner, and the tray icon's menu.
# Writes docs/screenshots/*.png. Builds postbox first when it is not built.
#   POSTBOX_BIN=path/to/postbox tools/screenshot.sh   to use another build
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${POSTBOX_BIN:-build/default/bin/postbox}"
if [[ ! -x "$bin" ]]; then
  bash tools/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target postbox >/dev/null
fi
bin="$(realpath "$bin")"
mkdir -p docs/screenshots
POSTBOX_BIN="$bin" PYTHONPATH=tests/e2e exec python3 - docs/screenshots <<'PYTHON'
import os
import smtplib
import subprocess
import sys
import time

from desktop import Desktop, DesktopGateway, wait_until

out = sys.argv[1]
# The billboard holds each banner for 200 ticks of 100 ms, then scrolls for
# about its height in ticks: a little after the hold it is half way.
HOLD_SECONDS = 20.0
MID_SCROLL_SECONDS = 2.5


def grab(desktop, target, name, crop=None):
    path = os.path.join(out, name)
    args = ["import", "-window", target]
    if crop:
        args += ["-crop", crop, "+repage"]
    subprocess.run(args + [path], env=desktop.env, check=True)
    print("wrote", path)


desktop = Desktop(tray=True)
gw = DesktopGateway(desktop)
try:
    for args in (("add-postbox", "Fred"), ("add-postbox", "maria"), ("add-postbox", "Accounts"),
                 ("mail-server", "mail.provider.example", "wendmoor-office")):
        result = gw.admin(*args)
        if result.returncode != 0:
            sys.exit(result.stderr.decode())
    started = time.monotonic()
    gw.start()
    icon = wait_until(lambda: desktop.visible_windows("--classname", "^postbox$"))
    if not icon:
        sys.exit("no tray icon: " + gw.stderr.decode(errors="replace"))
    mail = [("orders@supplier.example", "fred@office"), ("newsletter@club.example", "maria@office"),
            ("j.baker@customer.example", "fred@office"), ("invoices@utility.example", "accounts@office"),
            ("someone@elsewhere.example", "nobody@office")]
    with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=30) as smtp:
        for sender, recipient in mail:
            smtp.sendmail(sender, [recipient], b"Subject: hello\r\n\r\nA message.\r\n")
    wait_until(lambda: sum(line.startswith("Mail received from") for line in gw.lines) == len(mail))
    window = wait_until(lambda: desktop.visible_windows("--name", "^Postbox$"))
    if not window:
        sys.exit("the window did not show")
    time.sleep(1.0)  # let the last notifications paint
    grab(desktop, window[0], "window.png")

    # The tray menu, in the corner of the screen where the tray host sits.
    desktop.xdotool("mousemove", "--window", icon[0], "11", "11", "click", "3")
    if wait_until(lambda: desktop.visible_windows("--name", "^Popup menu$"), timeout=10):
        time.sleep(0.5)
        grab(desktop, "root", "tray-menu.png", crop="260x130+764+0")
        desktop.xdotool("key", "Escape")

    left = started + HOLD_SECONDS + MID_SCROLL_SECONDS - time.monotonic()
    time.sleep(max(left, 0))
    grab(desktop, window[0], "billboard-scrolling.png")

    desktop.xdotool("mousemove", "--window", icon[0], "5", "5", "click", "3")
    wait_until(lambda: desktop.visible_windows("--name", "^Popup menu$"), timeout=10)
    desktop.xdotool("key", "--delay", "50", "Down", "Down", "Down", "Down", "Return")
    gw.wait_exit()
finally:
    gw.cleanup()
    desktop.close()
PYTHON
