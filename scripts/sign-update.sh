#!/usr/bin/env bash
# Writes the update manifest latest.json for a setup file, signed with an Ed25519 key (OpenSSL):
#   scripts/sign-update.sh KEY.pem VERSION SETUP.run SETUP_URL [PREFIX] > latest.json
# The signed message is PREFIX, the version, ":" and the setup's SHA-256 in lower-case hex.
# PREFIX is the build's TIRVO_UPDATE_MESSAGE_PREFIX (default "TIRVO-UPD-1:"). The release key's
# private half is kept outside the repository; the browser carries only its public half.
set -euo pipefail

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
    echo "usage: $0 KEY.pem VERSION SETUP.run SETUP_URL [PREFIX]" >&2
    exit 2
fi
key=$1 version=$2 setup=$3 url=$4 prefix=${5:-TIRVO-UPD-1:}
case $version in
    *[!0-9A-Za-z.+-]* | "") echo "invalid version: $version" >&2; exit 2 ;;
esac
case $url in
    *'"'* | *'\'* | *[[:cntrl:]]*) echo "the URL must not hold quotes, backslashes or controls" >&2; exit 2 ;;
esac
if [ "${#prefix}" -ne 12 ]; then
    echo "the prefix must be 12 bytes: $prefix" >&2
    exit 2
fi

sha=$(sha256sum "$setup" | cut -d' ' -f1)
size=$(stat -c %s "$setup")
message=$(mktemp)
trap 'rm -f "$message"' EXIT
printf '%s%s:%s' "$prefix" "$version" "$sha" >"$message"
signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$message" | base64 -w0)
printf '{"version":"%s","setup":{"url":"%s","sha256":"%s","signature":"%s","size":%s}}\n' \
    "$version" "$url" "$sha" "$signature" "$size"
