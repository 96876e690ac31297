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
# the UDP port after it, and the TCP port two after it greets the connection check's outgoing test
# (named in constants.xml as SUPERNODE_TCP_TEST_PORT, since the buddy port that the check tries
# without it is, on a computer of several users, one user's buddy server).
#
# Several users of one computer share one stand-in, so that they can be buddies: the user whose
# stand-in serves publishes its certificate (never its key or its accounts, which stay in the
# private folder above) in /tmp/corvane-standin-UID-PORT, a folder of that user's that others may
# read. Another user's run finds the stand-in serving on the port, learns from the kernel's socket
# table which user's it is, takes the certificate from that user's folder (checked to be owned by
# that user and written by nobody else), checks that the server shows it, and names it.
set -euo pipefail

bin=${1:?usage: $0 BIN_FOLDER}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
data=$data_home/Corvane
state=$data_home/corvane-standin
port=${CORVANE_STANDIN_PORT:-7443}
registration=$((port + 1))
hello=$((port + 2))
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
escape() { printf '%s' "$1" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g'; }
# A constants.xml that names this address with a certificate other than the one kept here was
# written by the user (a server of another user's, its certificate copied): left as it is.
if [ -n "$named" ]; then
    named_certificate=$(sed -n 's:.*<SSL_CERT_PEM_FILE>\([^<]*\)</SSL_CERT_PEM_FILE>.*:\1:p' "$constants" |
        tail -n 1)
    if [ "$named_certificate" != "$(escape "$state/certificate.pem")" ]; then
        exit 0
    fi
fi

umask 077
mkdir -p "$state" "$data"
# The program keeps the data folder private; one made here is made the same, and the stand-in's
# folder, which holds the accounts and the key, too.
chmod 700 "$data" "$state"

me=$(id -u)
published=/tmp/corvane-standin-$me-$port

# The user who owns the socket listening on the TCP port on 127.0.0.1 (or on every address), from
# the kernel's tables; empty when nothing listens.
port_owner() {
    local hex
    hex=$(printf '%04X' "$port")
    awk -v hex="$hex" '$4 == "0A" && ($2 == "0100007F:" hex || $2 == "00000000:" hex) { print $8; exit }' \
        /proc/net/tcp 2>/dev/null
}
user_name() { getent passwd "$1" | cut -d: -f1 || true; }

# Another user's stand-in serves: its certificate, published by that user's run, becomes the one
# this data home trusts. The folder and the file must be that user's own, not links, and not
# writable by anyone else, so that no third user can slip a certificate of theirs in.
if [ ! -s "$state/key-and-certificate.pem" ] || [ -e "$state/other-user" ]; then
    owner=$(port_owner)
    if [ -n "$owner" ] && [ "$owner" != "$me" ]; then
        from=/tmp/corvane-standin-$owner-$port
        name=$(user_name "$owner")
        who="user ${name:-$owner}"
        if [ -d "$from" ] && [ ! -L "$from" ] && [ "$(stat -c %u "$from")" = "$owner" ] &&
            [ -z "$(find "$from" -maxdepth 0 -perm /022)" ] && [ -f "$from/certificate.pem" ] &&
            [ ! -L "$from/certificate.pem" ] && [ "$(stat -c %u "$from/certificate.pem")" = "$owner" ] &&
            [ -z "$(find "$from/certificate.pem" -maxdepth 0 -perm /022)" ]; then
            cp "$from/certificate.pem" "$state/certificate.pem.new"
            if timeout 20 openssl s_client -connect "$address" -CAfile "$state/certificate.pem.new" -verify_return_error \
                -verify_ip 127.0.0.1 </dev/null >/dev/null 2>&1; then
                mv "$state/certificate.pem.new" "$state/certificate.pem"
                echo "$owner" >"$state/other-user"
                action="using the central-server stand-in of $who already serving on https://$address"
                stop=""
                shared=1
            else
                rm -f "$state/certificate.pem.new"
                say "TCP port $port on 127.0.0.1 is taken by a program of $who that does not show the certificate published in $from; choose another port with CORVANE_STANDIN_PORT=PORT"
                exit 1
            fi
        else
            say "TCP port $port on 127.0.0.1 is held by a program of $who, who has published no certificate of a central-server stand-in in $from; ask $who to run ./run.sh once, or choose another port with CORVANE_STANDIN_PORT=PORT"
            exit 1
        fi
    elif [ -e "$state/other-user" ]; then
        # The accounts of this data home are at the other user's stand-in: starting one here would
        # not know them.
        owner=$(cat "$state/other-user")
        name=$(user_name "$owner")
        say "the central-server stand-in of user ${name:-$owner} that this installation uses is not serving on https://$address; it serves again when ${name:-$owner} runs ./run.sh, and the program connects to it then"
        exit 0
    fi
fi

if [ -z "${shared:-}" ] && { [ ! -s "$state/key-and-certificate.pem" ] || [ ! -s "$state/certificate.pem" ]; }; then
    openssl req -x509 -newkey rsa:3072 -nodes -days 3650 -subj "/CN=Corvane central server stand-in" \
        -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        -keyout "$state/key.pem" -out "$state/certificate.pem" 2>"$state/openssl.log" ||
        { say "could not make the stand-in's certificate with openssl: $(tail -n 1 "$state/openssl.log")"; exit 1; }
    cat "$state/key.pem" "$state/certificate.pem" >"$state/key-and-certificate.pem"
    rm -f "$state/key.pem"
    chmod 644 "$state/certificate.pem"
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/${1:-$port}") 2>/dev/null; }
# True when what serves on the port shows this data home's certificate.
ours() {
    timeout 20 openssl s_client -connect "$address" -CAfile "$state/certificate.pem" -verify_return_error \
        -verify_ip 127.0.0.1 </dev/null >/dev/null 2>&1
}

# The certificate alone where other users of this computer find it, for their runs to share this
# stand-in.
publish() {
    if [ -L "$published" ] || { [ -e "$published" ] && [ "$(stat -c %u "$published")" != "$me" ]; }; then
        say "could not publish the stand-in's certificate for other users: $published is not yours"
        return 0
    fi
    (umask 022 && mkdir -p "$published" && chmod 755 "$published" &&
        cp "$state/certificate.pem" "$published/certificate.pem.new" &&
        chmod 644 "$published/certificate.pem.new" &&
        mv "$published/certificate.pem.new" "$published/certificate.pem") ||
        say "could not publish the stand-in's certificate for other users in $published"
}

pid=""
[ -s "$state/standin.pid" ] && pid=$(cat "$state/standin.pid")
if [ -n "${shared:-}" ]; then
    :
elif listening; then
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
    if ! listening "$hello"; then
        say "the central-server stand-in serving on https://$address does not greet the connection check on TCP port $hello (it was started by an older run.sh); the check's outgoing test fails until it is restarted: $stop, then ./run.sh"
    fi
else
    : >"$state/standin.out"
    # A session of its own: the terminal's Ctrl-C and hang-up end the program, not the server that
    # other installations may use.
    setsid "$bin/corvane_supernode_standin" --tls "$state/key-and-certificate.pem" \
        --db "$state/accounts.sqlite" --port "$port" --registration-port "$registration" --hello-port "$hello" \
        </dev/null >"$state/standin.out" 2>"$state/standin.log" &
    pid=$!
    echo "$pid" >"$state/standin.pid"
    # It prints its endpoint and its registration and hello ports once it listens.
    for _ in $(seq 200); do
        grep -q '^hello port' "$state/standin.out" && break
        if ! kill -0 "$pid" 2>/dev/null; then
            say "the central-server stand-in did not start: $(tail -n 1 "$state/standin.log")"
            rm -f "$state/standin.pid"
            exit 1
        fi
        sleep 0.05
    done
    if ! grep -q '^hello port' "$state/standin.out"; then
        say "the central-server stand-in (process $pid) did not start listening on port $port"
        exit 1
    fi
    stop="kill $pid"
    action="started the central-server stand-in on https://$address (accounts in $state/accounts.sqlite)"
fi
[ -n "${shared:-}" ] || publish

# Adds the settings given before the last </constants> of the data folder's constants.xml (a new
# file when it has none), so that later elements do not override them.
add_settings() {
    local settings=$1
    if [ ! -s "$constants" ] || ! grep -q '[^[:space:]]' "$constants"; then
        printf '<constants>\n  %s\n</constants>\n' "$settings" >"$constants"
    elif grep -q '</constants>' "$constants"; then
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
}

# The settings, written once into the data folder's constants.xml; one written by an older run.sh
# gets the connection check's port alone.
test_port="<SUPERNODE_TCP_TEST_PORT>$hello</SUPERNODE_TCP_TEST_PORT>"
if [ -z "$named" ]; then
    escaped=$(escape "$state/certificate.pem")
    # No XML comment: the program's constants reader takes elements only.
    add_settings "<SUPERNODE_ADDRESS>$address</SUPERNODE_ADDRESS>
  <SUPERNODE_PUSH_ADDRESS>$address</SUPERNODE_PUSH_ADDRESS>
  <RDHP_SUPERNODE_REG_PORT>$registration</RDHP_SUPERNODE_REG_PORT>
  $test_port
  <SSL_CERT_PEM_FILE>$escaped</SSL_CERT_PEM_FILE>"
    action="$action, named in $constants"
elif ! grep -q '<SUPERNODE_TCP_TEST_PORT>' "$constants"; then
    add_settings "$test_port"
    action="$action, its connection check's port named in $constants"
fi
if [ -n "${shared:-}" ]; then
    say "$action (its certificate copied to $state/certificate.pem); it is ${name:-$owner}'s to stop"
else
    say "$action; stop it with: $stop"
fi
