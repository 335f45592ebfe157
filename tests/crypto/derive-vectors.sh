#!/bin/bash
# Derives the fixed stored forms of CipherVectorsTest.cpp with the openssl command line only,
# independently of our cipher code. Not run by the tests; run it to check or extend them.
set -euo pipefail

hex() { xxd -p | tr -d '\n'; }
unhex() { xxd -r -p; }
xor() {  # xor two hex strings of equal length
    local a=$1 b=$2 out="" i
    for ((i = 0; i < ${#a}; i += 2)); do
        out+=$(printf '%02x' $((0x${a:i:2} ^ 0x${b:i:2})))
    done
    echo "$out"
}
ecb() { unhex <<<"$2" | openssl enc -aes-256-ecb -nopad -K "$1" | hex; }

# Key of a password that is not 16 UTF-16 code units: SHA-1 of its Windows-1252 bytes,
# followed by the first 12 bytes of that digest.
sha1_key() {
    local d
    d=$(printf '%s' "$1" | iconv -f UTF-8 -t CP1252 | openssl dgst -sha1 -binary | hex)
    echo "$d${d:0:24}"
}
# Key of a password of 16 UTF-16 code units: its UTF-16LE bytes.
utf16_key() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | hex; }

NONCE=0102030405060708
IV=${NONCE}0000000000000000

stored() { echo "$(unhex <<<"$NONCE$1" | base64 -w0)"; }

cfb8() { printf '%s' "$2" | openssl enc -aes-256-cfb8 -K "$1" -iv "$IV" -nosalt | hex; }
cbc() { printf '%s' "$2" | openssl enc -aes-256-cbc -nopad -K "$1" -iv "$IV" -nosalt | hex; }

# Ciphertext stealing of the stored form, from single ECB blocks:
# C1..C[k-1] by CBC; X = E(Pk ^ C[k-1]); Y = Q . X[m..16); Z = E(Y ^ C[k-1]);
# body = C1..C[k-1] . Z . X[0..m).
steal() {
    local key=$1 p n m k lead chain pk q x y z
    p=$(printf '%s' "$2" | hex)
    n=$((${#p} / 2)); m=$((n % 16)); k=$((n / 16))
    lead=""; chain=$IV
    if ((k > 1)); then
        lead=$(unhex <<<"${p:0:$(((k - 1) * 32))}" | openssl enc -aes-256-cbc -nopad -K "$key" -iv "$IV" -nosalt | hex)
        chain=${lead: -32}
    fi
    pk=${p:$(((k - 1) * 32)):32}
    q=${p:$((k * 32))}
    x=$(ecb "$key" "$(xor "$pk" "$chain")")
    y=$q${x:$((m * 2))}
    z=$(ecb "$key" "$(xor "$y" "$chain")")
    echo "$lead$z${x:0:$((m * 2))}"
}

K1=$(sha1_key "Quarn test key #1")
echo "key(Quarn test key #1) = $K1"
echo "cfb8  3  abc                                 $(stored "$(cfb8 "$K1" abc)")"
echo "cfb8 15  fifteen bytes!!                     $(stored "$(cfb8 "$K1" 'fifteen bytes!!')")"
echo "cbc  16  sixteen bytes ok                    $(stored "$(cbc "$K1" 'sixteen bytes ok')")"
echo "cbc  32  thirty-two bytes of plain text..    $(stored "$(cbc "$K1" 'thirty-two bytes of plain text..')")"
echo "cts  17  seventeen bytes!!                   $(stored "$(steal "$K1" 'seventeen bytes!!')")"
echo "cts  31  thirty-one bytes of plain text.     $(stored "$(steal "$K1" 'thirty-one bytes of plain text.')")"
echo "cts  33  thirty-three bytes of plain text.   $(stored "$(steal "$K1" 'thirty-three bytes of plain text.')")"

K2=$(utf16_key "Sixteen chars ok")
echo "key(Sixteen chars ok) = $K2"
echo "cbc  16  sixteen bytes ok                    $(stored "$(cbc "$K2" 'sixteen bytes ok')")"

K3=$(sha1_key "Pässwörd€")
echo "key(Pässwörd€) = $K3"
echo "cfb8  7  Grüße                               $(stored "$(cfb8 "$K3" 'Grüße')")"
echo "cts  20  Größenänderung€                     $(stored "$(steal "$K3" 'Größenänderung€')")"

# Plaintext that is not valid UTF-8 (bytes FF FE), for the decoding error.
echo "cfb8  2  FF FE                               $(stored "$(cfb8 "$K1" $'\xff\xfe')")"
