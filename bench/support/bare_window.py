#!/usr/bin/python3
# A bare WebKitGTK 4.1 window the size of the application's main window, for the benchmarks to
# measure the application against: it shows one address (about:blank unless given) and nothing
# else. With --app-rendering it paints as the application does: without accelerated compositing
# when the machine has no GPU render node. On standard output, one JSON object a line:
#   {"paint": EPOCH_MS}    when the page's first contentful paint happened (pages with content)
#   {"page": VALUE}        each message the page posts to window.webkit.messageHandlers.bench
# Debian's python3-gi and gir1.2-webkit2-4.1 carry it.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# Asks the page until it has painted; a blank page never answers and is never asked again.
PAINTED = """
const entry = performance.getEntriesByName('first-contentful-paint')[0];
return entry ? performance.timeOrigin + entry.startTime : null;
"""


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def has_gpu_render_node():
    try:
        return any(name.startswith("renderD") for name in os.listdir("/dev/dri"))
    except OSError:
        return False


def main():
    args = sys.argv[1:]
    app_rendering = "--app-rendering" in args
    args = [a for a in args if a != "--app-rendering"]
    uri = args[0] if args else "about:blank"
    manager = WebKit2.UserContentManager()
    manager.register_script_message_handler("bench")
    manager.connect("script-message-received::bench", lambda _m, result: say({"page": json.loads(result.get_js_value().to_json(0))}))
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    if app_rendering and not has_gpu_render_node():
        view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    window = Gtk.Window(title="bare")
    window.set_default_size(1280, 800)
    window.add(view)
    window.connect("destroy", Gtk.main_quit)

    def ask():
        def answered(source, result):
            try:
                value = source.evaluate_javascript_finish(result)
            except GLib.Error:
                value = None
            if value is not None and value.is_number():
                say({"paint": value.to_double()})
            else:
                GLib.timeout_add(10, ask)

        view.call_async_javascript_function(PAINTED, -1, None, None, None, None, answered)
        return False

    def changed(_view, event):
        if event == WebKit2.LoadEvent.FINISHED and uri != "about:blank":
            ask()

    view.connect("load-changed", changed)
    view.load_uri(uri)
    window.show_all()
    Gtk.main()


main()
