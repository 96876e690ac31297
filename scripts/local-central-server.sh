#!/usr/bin/env bash
# Gives the program on this computer a central server when it has none: where the data folder's
# constants.xml names no SUPERNODE_ADDRESS, the project's stand-in (corvane_supernode_standin) is
# started on a fixed loopback port over TLS and named there, and one line says what was done and
# how to stop it. A stand-in already serving on that port with this data home's certificate is
# used as it is, so installations that share the data home share it.
#
#   scripts/local-central-server.sh BIN_FOLDER
#
# Its files are in $XDG_DATA_HOME/corvane-standin (normally ~/.local/share/corvane-standin): the
# accounts (accounts.sqlite), the private key with the self-signed certificate
# (key-and-certificate.pem, made once with openssl), the certificate alone (certificate.pem, which
# the program trusts through SSL_CERT_PEM_FILE), its process number (standin.pid) and its log.
# CORVANE_STANDIN_PORT chooses the port (7443 unless set); the RDHP address registrations go to
# the UDP port after it.
set -euo pipefail

bin=${1:?usage: $0 BIN_FOLDER}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
data=$data_home/Corvane
state=$data_home/corvane-standin
port=${CORVANE_STANDIN_PORT:-7443}
registration=$((port + 1))
address=127.0.0.1:$port
constants=$data/constants.xml

say() { echo "run.sh: $*" >&2; }

# The last SUPERNODE_ADDRESS the data folder's constants.xml sets, if any.
named=""
if [ -f "$constants" ]; then
    named=$(sed -n 's:.*<SUPERNODE_ADDRESS>\([^<]*\)</SUPERNODE_ADDRESS>.*:\1:p' "$constants" | tail -n 1 |
        tr -d ' \t\r')
fi
if [ -n "$named" ] && [ "$named" != "$address" ]; then
    exit 0 # a central server of the user's own
fi

umask 077
mkdir -p "$state" "$data"
# The program keeps the data folder private; one made here is made the same.
chmod 700 "$data"

if [ ! -s "$state/key-and-certificate.pem" ] || [ ! -s "$state/certificate.pem" ]; then
    openssl req -x509 -newkey rsa:3072 -nodes -days 3650 -subj "/CN=Corvane central server stand-in" \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        -keyout "$state/key.pem" -out "$state/certificate.pem" 2>"$state/openssl.log" ||
        { say "could not make the stand-in's certificate with openssl: $(tail -n 1 "$state/openssl.log")"; exit 1; }
    cat "$state/key.pem" "$state/certificate.pem" >"$state/key-and-certificate.pem"
    rm -f "$state/key.pem"
    chmod 644 "$state/certificate.pem"
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# True when what serves on the port shows this data home's certificate.
ours() {
    openssl s_client -connect "$address" -CAfile "$state/certificate.pem" -verify_return_error \
        -verify_ip 127.0.0.1 </dev/null >/dev/null 2>&1
}

pid=""
[ -s "$state/standin.pid" ] && pid=$(cat "$state/standin.pid")
if listening; then
    if ! ours; then
        say "TCP port $port on 127.0.0.1 is taken by another program, not this data home's central-server stand-in; choose another port with CORVANE_STANDIN_PORT=PORT"
        exit 1
    fi
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        stop="kill $pid"
    else
        stop="kill the corvane_supernode_standin process"
    fi
    action="using the central-server stand-in already serving on https://$address"
else
    : >"$state/standin.out"
    # A session of its own: the terminal's Ctrl-C and hang-up end the program, not the server that
    # other installations may use.
    setsid "$bin/corvane_supernode_standin" --tls "$state/key-and-certificate.pem" \
        --db "$state/accounts.sqlite" --port "$port" --registration-port "$registration" \
        </dev/null >"$state/standin.out" 2>"$state/standin.log" &
    pid=$!
    echo "$pid" >"$state/standin.pid"
    # It prints its endpoint and its registration port once it listens.
    for _ in $(seq 200); do
        grep -q '^registration port' "$state/standin.out" && break
        if ! kill -0 "$pid" 2>/dev/null; then
            say "the central-server stand-in did not start: $(tail -n 1 "$state/standin.log")"
            rm -f "$state/standin.pid"
            exit 1
        fi
        sleep 0.05
    done
    if ! grep -q '^registration port' "$state/standin.out"; then
        say "the central-server stand-in (process $pid) did not start listening on port $port"
        exit 1
    fi
    stop="kill $pid"
    action="started the central-server stand-in on https://$address (accounts in $state/accounts.sqlite)"
fi

# The settings, written once into the data folder's constants.xml.
if [ -z "$named" ]; then
    escaped=$(printf '%s' "$state/certificate.pem" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
    # No XML comment: the program's constants reader takes elements only.
    settings="<SUPERNODE_ADDRESS>$address</SUPERNODE_ADDRESS>
  <SUPERNODE_PUSH_ADDRESS>$address</SUPERNODE_PUSH_ADDRESS>
  <RDHP_SUPERNODE_REG_PORT>$registration</RDHP_SUPERNODE_REG_PORT>
  <SSL_CERT_PEM_FILE>$escaped</SSL_CERT_PEM_FILE>"
    if [ ! -s "$constants" ] || ! grep -q '[^[:space:]]' "$constants"; then
        printf '<constants>\n  %s\n</constants>\n' "$settings" >"$constants"
    elif grep -q '</constants>' "$constants"; then
        # Before the last closing tag, so that later elements do not override them.
        SETTINGS=$settings awk '
            BEGIN { settings = ENVIRON["SETTINGS"] }
            { lines[NR] = $0 }
            END {
                last = 0
                for (i = 1; i <= NR; i++) if (index(lines[i], "</constants>")) last = i
                for (i = 1; i <= NR; i++) {
                    if (i == last) {
                        at = index(lines[i], "</constants>")
                        printf "%s  %s\n%s\n", substr(lines[i], 1, at - 1), settings, substr(lines[i], at)
                    } else print lines[i]
                }
            }' "$constants" >"$constants.new"
        mv "$constants.new" "$constants"
    else
        say "$constants has no <constants> element to add the central server to; add these to it: $settings"
        exit 1
    fi
    action="$action, named in $constants"
fi
say "$action; stop it with: $stop"
