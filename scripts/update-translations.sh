#!/usr/bin/env bash
# Brings the desktop program's translation up to date with the texts in the code: new
# texts arrive unfinished, gone ones are marked obsolete. Translate them in Qt Linguist
# (linguist src/gui/translations/picserver_en.ts) or in the file itself, then build.
set -euo pipefail
cd "$(dirname "$0")/.."
/usr/lib/qt6/bin/lupdate -locations relative -source-language zh_CN -target-language en \
  -tr-function-alias QT_TRANSLATE_NOOP+=PICSERVER_TRANSLATABLE \
  -I src src/gui -ts src/gui/translations/picserver_en.ts
