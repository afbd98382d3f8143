#!/bin/sh
# Puts the 32-bit program into the dist folder with a SHA256SUMS file, signed
# with Authenticode when SIGN_CERT names a certificate.
#
#   scripts/dist.sh PROGRAM DIST_DIR STAGING_DIR
#
# Signing settings, read from the environment only:
#   SIGN_CERT                 PKCS#12 (.pfx) code-signing certificate with its key
#   SIGN_CERT_PASSWORD        its password, or
#   SIGN_CERT_PASSWORD_FILE   a file holding the password
#   SIGN_TIMESTAMP_URL        optional RFC 3161 time-stamping server
#
# The password is handed to osslsigncode through a pipe or the named file: it
# never appears on a command line, in the output or in any file written here.
# Signing happens in STAGING_DIR; the dist folder gets the program only once
# it is complete, so a failed signing leaves no program there at all.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: scripts/dist.sh PROGRAM DIST_DIR STAGING_DIR" >&2
    exit 2
fi
program=$1
dist=$2
staging=$3
name=$(basename "$program")

fail() {
    echo "make dist: $*" >&2
    exit 1
}

[ -f "$program" ] || fail "no program at $program; build it first"

mkdir -p "$dist"
rm -f "$dist/$name" "$dist/SHA256SUMS"
rm -rf "$staging"
mkdir -p "$staging"
trap 'rm -rf "$staging"' EXIT

if [ -n "${SIGN_CERT:-}" ]; then
    command -v osslsigncode >/dev/null 2>&1 || fail "osslsigncode is not installed (scripts/install-deps.sh dist)"
    [ -f "$SIGN_CERT" ] && [ -r "$SIGN_CERT" ] || fail "cannot read the certificate SIGN_CERT=$SIGN_CERT"
    if [ -n "${SIGN_CERT_PASSWORD:-}" ] && [ -n "${SIGN_CERT_PASSWORD_FILE:-}" ]; then
        fail "set SIGN_CERT_PASSWORD or SIGN_CERT_PASSWORD_FILE, not both"
    fi
    set -- sign -pkcs12 "$SIGN_CERT" -h sha256 -in "$program" -out "$staging/$name"
    if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
        set -- "$@" -ts "$SIGN_TIMESTAMP_URL"
    fi
    status=0
    if [ -n "${SIGN_CERT_PASSWORD_FILE:-}" ]; then
        [ -f "$SIGN_CERT_PASSWORD_FILE" ] && [ -r "$SIGN_CERT_PASSWORD_FILE" ] ||
            fail "cannot read the password file SIGN_CERT_PASSWORD_FILE=$SIGN_CERT_PASSWORD_FILE"
        env -u SIGN_CERT_PASSWORD osslsigncode "$@" -readpass "$SIGN_CERT_PASSWORD_FILE" \
            >"$staging/sign.log" 2>&1 || status=$?
    elif [ -n "${SIGN_CERT_PASSWORD:-}" ]; then
        # printf is built into the shell, so the password is on no command line.
        printf '%s' "$SIGN_CERT_PASSWORD" |
            env -u SIGN_CERT_PASSWORD osslsigncode "$@" -readpass - >"$staging/sign.log" 2>&1 || status=$?
    else
        osslsigncode "$@" </dev/null >"$staging/sign.log" 2>&1 || status=$?
    fi
    if [ "$status" -ne 0 ] || [ ! -s "$staging/$name" ]; then
        echo "make dist: signing failed: wrong password, or SIGN_CERT=$SIGN_CERT is not a PKCS#12 (.pfx)" \
            "certificate with its private key. Nothing was put in $dist. osslsigncode said:" >&2
        sed 's/^/    /' "$staging/sign.log" >&2
        exit 1
    fi
    signed="signed with $SIGN_CERT"
else
    cp "$program" "$staging/$name"
    signed="unsigned; set SIGN_CERT to sign"
fi

mv "$staging/$name" "$dist/$name"
(cd "$dist" && sha256sum "$name" >SHA256SUMS)
echo "Program: $dist/$name ($signed)"
echo "Size:    $(stat -c %s "$dist/$name") bytes"
echo "Sums:    $dist/SHA256SUMS (check with: cd $dist && sha256sum -c SHA256SUMS)"
