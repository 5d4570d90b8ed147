#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test; only what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5dbus5
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
    libx264-dev libass-dev libfontconfig-dev fontconfig fonts-dejavu-core
    libraw-dev libssl-dev openssl zlib1g-dev libminizip-dev libuchardet-dev
    libdbus-1-dev dbus libglib2.0-bin libavahi-compat-libdnssd-dev avahi-daemon avahi-utils
    xvfb xauth curl python3 zip unzip gzip sqlite3 iproute2 procps
    qttools5-dev qttools5-dev-tools
    trayer xdotool x11-utils imagemagick tesseract-ocr tesseract-ocr-eng
    # RTSP tests play through GStreamer's rtspsrc as well as ffmpeg. The README names
    # gst-play-1.0 (the -apps package) as a player; GStreamer decodes the streams' High profile
    # H.264 only through the libav plugin.
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-plugins-base-apps gstreamer1.0-libav
    # The manager runs the daemon's service install and removal with administrator rights.
    pkexec
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages (run as root to install): ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
