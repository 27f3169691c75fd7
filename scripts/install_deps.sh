#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test the project: Debian packages with
# apt-get, Python packages with pip. Safe to run again.
set -euo pipefail

DEBIAN_PACKAGES=(
    cmake
    ninja-build
    g++
    pkg-config
    libasio-dev
    libfmt-dev
    libgtest-dev
    libkissfft-dev
    libssl-dev
    clang-16
    libclang-rt-16-dev
    protobuf-compiler
    iproute2
    util-linux
    libsdbus-c++-dev
    dbus-daemon
    libdbus-1-dev
    libglib2.0-dev
)
PYTHON_PACKAGES=(
    "scikit-build-core>=0.10"
    "cmake>=3.26"
    ninja
    pytest
    numpy
    scipy
    protobuf
    crcmod
    mne-lsl
    pyedflib
    edfio
    mne
    zeroconf
    pytest-timeout
    dbus-python
    python-dbusmock
    mypy
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "installing Debian packages with apt-get: ${missing[*]}"
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

echo "making sure these Python packages are installed (pip installs what is missing): ${PYTHON_PACKAGES[*]}"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${PYTHON_PACKAGES[@]}"
