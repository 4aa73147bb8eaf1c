#!/usr/bin/env bash
# Installs every Debian 12 package the build, the product and the tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl \
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libqt6sql6-sqlite libqt6opengl6-dev \
  qt6-websockets-dev qt6-httpserver-dev qt6-declarative-dev qt6-svg-dev \
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtquick-controls \
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-templates \
  qml6-module-qtquick-dialogs qml6-module-qtquick-shapes qml6-module-qtqml-workerscript \
  qml6-module-qttest qml6-module-qtqml-models qml6-module-qt-labs-folderlistmodel \
  qt6-l10n-tools qt6-tools-dev diceware fonts-dejavu-core \
  libssl-dev libsodium-dev libfmt-dev libsqlite3-dev sqlite3 \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  python3 python3-nacl python3-cryptography python3-argon2 \
  clang libclang-rt-14-dev \
  xvfb xauth procps dbus-daemon unzip imagemagick \
  libsecret-1-dev gnome-keyring
