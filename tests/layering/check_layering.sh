#!/usr/bin/env bash
# The application layers never see the toolkit: no source of src/app, src/context, src/updates or src/support
# includes a GTK, GLib, GIO, WebKit or AppIndicator header, none of their compile commands has a toolkit include
# folder, and src/platform/gtk includes no application header.
# Usage: check_layering.sh <source dir> <compile_commands.json>
set -u
src=$1
commands=$2
status=0
toolkit='(gtk|gdk|glib|gio|gobject|webkit|webkit2|jsc|libayatana[^/]*|libappindicator[^/]*|libsoup[^/]*)/|(glib|gio|gtk|webkit2|gdk)\.h'
if grep -rEn "^\s*#\s*include\s*[<\"]($toolkit)" "$src/src/app" "$src/src/context" "$src/src/updates" "$src/src/support" \
     "$src/src/platform"/*.hpp "$src/src/platform"/*.cpp "$src/src/platform/posix" 2>/dev/null; then
  echo "application or interface code includes a toolkit header"; status=1
fi
if grep -rEn '^\s*#\s*include\s*"(app|context|updates)/' "$src/src/platform" 2>/dev/null; then
  echo "platform code includes an application header"; status=1
fi
if [ -f "$commands" ]; then
  # Every compile command of a file under the application layers must be free of toolkit include folders.
  bad=$(node -e '
const [commands] = process.argv.slice(1);
const list = JSON.parse(require("fs").readFileSync(commands, "utf8"));
for (const c of list) {
  if (!/\/src\/(app|context|updates|support)\//.test(c.file)) continue;
  const cmd = c.command || (c.arguments || []).join(" ");
  if (/-I\S*(gtk-3\.0|glib-2\.0|webkitgtk|libayatana)/.test(cmd)) console.log(c.file);
}' "$commands")
  if [ -n "$bad" ]; then echo "toolkit include folders reach: $bad"; status=1; fi
fi
[ $status -eq 0 ] && echo "layering ok"
exit $status
