/*
 * Turns the argument list into Options on top of the given defaults. parseCommandLine itself
 * handles the three flags that take no value and hands every other "--name" to applyOption, with
 * the text after its first "=" or else the next argument. applyOption checks and stores each
 * value, and the first error ends parsing. Repeatable options go into sets or maps, so a repeated
 * set entry is stored once and a repeated map key keeps the later value. helpText formats the
 * defaults into the usage text.
 */
#include "cloudsim/options.h"

#include <algorithm>

#include "common/base/strings.h"
#include "common/encoding/encoding.h"

namespace zelk::cloudsim {
namespace {

// Fails on text that parseInt64 rejects or on a value outside min to max, quoting the input; for
// example "--port 70000" reports "expected a whole number from 0 to 65535".
Result<int64_t> number(const std::string& name, const std::string& text, int64_t min, int64_t max) {
    int64_t n = 0;
    if (!parseInt64(text, n) || n < min || n > max) {
        return Error(name + ": expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                     ", got " + quote(text));
    }
    return n;
}

// "<left>=<right>" split at the last "=", both sides non-empty.
Result<std::pair<std::string, std::string>> pairAtLastEquals(const std::string& name, const std::string& text) {
    // Splitting at the last "=" lets the left side contain "=": "a=b=503" gives left "a=b" and
    // right "503".
    const size_t eq = text.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        return Error(name + ": expected <left>=<right>, got " + quote(text));
    }
    return std::make_pair(text.substr(0, eq), text.substr(eq + 1));
}

// Values without a check are stored as given, including empty text such as "--cert=".
Status applyOption(Options& o, const std::string& name, const std::string& value) {
    if (name == "--port") {
        // 0 is accepted here; the help text describes it as picking a free port.
        auto n = number(name, value, 0, 65535);
        if (!n) return n.error();
        o.port = static_cast<uint16_t>(*n);
    } else if (name == "--cert") {
        o.certFile = value;
    } else if (name == "--key") {
        o.keyFile = value;
    } else if (name == "--offer-version") {
        // Whitespace-only text is rejected, but the stored version is the untrimmed value.
        if (trimSpace(value).empty()) return Error(name + ": empty version");
        o.offerVersion = value;
    } else if (name == "--notes") {
        o.notes = value;
    } else if (name == "--packages") {
        o.packagesDir = value;
    } else if (name == "--update-key") {
        // Spaces around the value are trimmed before decoding. Only a 32-byte result, which is 64
        // hex digits, passes, so the copy always fills the seed exactly.
        const auto bytes = encoding::hexDecode(trimSpace(value));
        if (!bytes || bytes->size() != 32) return Error(name + ": expected the 32-byte Ed25519 seed as 64 hex digits");
        crypto::Ed25519Seed seed{};
        std::copy(bytes->begin(), bytes->end(), seed.begin());
        o.updateKey = seed;
    } else if (name == "--account") {
        // Split at the first colon, so the password may contain colons but the email may not; both
        // sides must be non-empty.
        const size_t colon = value.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
            return Error(name + ": expected <email>:<password>");
        }
        o.accountEmail = value.substr(0, colon);
        o.accountPassword = value.substr(colon + 1);
    } else if (name == "--access-ttl") {
        // The upper bound is 365 days in seconds: 365 × 24 × 3600 = 31536000.
        auto n = number(name, value, 0, 365LL * 24 * 3600);
        if (!n) return n.error();
        o.accessTtlSeconds = *n;
    } else if (name == "--report-window") {
        auto n = number(name, value, 0, 365LL * 24 * 3600);
        if (!n) return n.error();
        o.reportWindowSeconds = *n;
    } else if (name == "--ban") {
        // A set, so banning the same id twice stores it once.
        o.banned.insert(value);
    } else if (name == "--health") {
        auto kv = pairAtLastEquals(name, value);
        if (!kv) return kv.error();
        o.health[kv->first] = kv->second;
    } else if (name == "--notifications") {
        o.notificationsFile = value;
    } else if (name == "--public-address") {
        o.publicAddress = value;
    } else if (name == "--country") {
        o.country = value;
    } else if (name == "--stall") {
        // Only the leading "/" is checked.
        if (!startsWith(value, "/")) return Error(name + ": a route is a path beginning with \"/\"");
        o.stalled.insert(value);
    } else if (name == "--fail") {
        auto kv = pairAtLastEquals(name, value);
        if (!kv) return kv.error();
        if (!startsWith(kv->first, "/")) return Error(name + ": a route is a path beginning with \"/\"");
        // The status must lie within 100 to 599, e.g. "/api/x=503" stores 503 for "/api/x".
        auto status = number(name, kv->second, 100, 599);
        if (!status) return status.error();
        o.failures[kv->first] = static_cast<unsigned>(*status);
    } else if (name == "--requests-log") {
        o.requestsLog = value;
    } else if (name == "--reports-log") {
        o.reportsLog = value;
    } else if (name == "--state") {
        o.stateFile = value;
    } else {
        return Error("unknown option " + quote(name) + " (see --help)");
    }
    return {};
}

}  // namespace

// defaults is taken by value and becomes the result's options, so the caller's copy stays
// unchanged.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, Options defaults) {
    CommandLine cl{std::move(defaults), false};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --help does not stop parsing: a later bad argument still returns an error, so help is
        // reported only when the whole line parses.
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
            continue;
        }
        if (arg == "--mandatory") {
            cl.options.mandatory = true;
            continue;
        }
        if (arg == "--preset-servers") {
            cl.options.presetServers = true;
            continue;
        }
        if (!startsWith(arg, "--")) return Error("unexpected argument " + quote(arg) + " (see --help)");
        std::string name = arg;
        std::string value;
        // The first "=" separates name from value, so "--health=Germany / Frankfurt=down" gives
        // the value "Germany / Frankfurt=down". Without "=", the next argument is taken as the
        // value even if it begins with "--".
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= args.size()) return Error(name + ": missing value");
            value = args[++i];
        }
        if (auto st = applyOption(cl.options, name, value); !st) return st.error();
    }
    return cl;
}

// The defaults shown are those of d, so the text reflects what main passes in rather than fixed
// numbers.
std::string helpText(const Options& d) {
    return "Usage: cloudsim [options]\n"
           "\n"
           "Plays the maker's outside services for the Linux build on loopback HTTPS (127.0.0.1): the web\n"
           "API under /api, the update server under /updates/zelkvpn-win/, the public-address lookup\n"
           "(GET /?format=json), the country lookup (GET /<address>/country/) and a stand-in page for the\n"
           "DNS-leak test site (GET /dns-leak-test). State lives in memory for the life of the process,\n"
           "or, with --state, also in a file that the next start reads again.\n"
           "Prints \"cloudsim: listening on https://localhost:<port>\" once it accepts connections; SIGINT\n"
           "or SIGTERM ends it.\n"
           "\n"
           "Server:\n"
           "  --port N               TCP port on 127.0.0.1; 0 picks a free one (default " +
           std::to_string(d.port) +
           ")\n"
           "  --cert FILE            server certificate chain, PEM (default: the build tree's\n"
           "                         development certificate for localhost)\n"
           "  --key FILE             its private key, PEM\n"
           "\n"
           "Update server:\n"
           "  --offer-version V      version the manifest offers (default " +
           d.offerVersion +
           ")\n"
           "  --notes TEXT           the manifest's notes\n"
           "  --mandatory            mark the offer mandatory\n"
           "  --packages DIR         serve the files of DIR under /updates/zelkvpn-win/; the manifest names\n"
           "                         zelkvpn-win-<version>.zip, else the first .zip by name\n"
           "  --update-key HEX       Ed25519 seed (64 hex digits) that signs update.json; without it\n"
           "                         update.json.sig answers 404. The development build trusts the key\n"
           "                         of RFC 8032 section 7.1 TEST 1, whose published seed is\n"
           "                         9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60\n"
           "\n"
           "Web API:\n"
           "  --account EMAIL:PASSWORD  the one account that can sign in (default " +
           d.accountEmail + ":" + d.accountPassword +
           ")\n"
           "  --access-ttl SECONDS   lifetime of an access token (default " +
           std::to_string(d.accessTtlSeconds) +
           "); refresh tokens rotate\n"
           "                         on every use and the old one answers 401\n"
           "  --report-window SECONDS  how far a usage report's \"ts\" may lie from now (default " +
           std::to_string(d.reportWindowSeconds) +
           ")\n"
           "  --ban ID               usage reports of this install id answer 403 {\"error\":\"banned\"}\n"
           "                         (repeatable)\n"
           "  --health KEY=STATUS    health status of a server key, e.g. \"Germany / Frankfurt=down\"\n"
           "                         (repeatable)\n"
           "  --notifications FILE   JSON array served as the notification list\n"
           "\n"
           "Address lookups:\n"
           "  --public-address ADDR  the address /?format=json reports (default: the caller's)\n"
           "  --country CC           the code /<address>/country/ answers (default " +
           d.country +
           ")\n"
           "\n"
           "Faults and records:\n"
           "  --stall ROUTE          read requests to this path and never answer (repeatable)\n"
           "  --fail ROUTE=STATUS    answer requests to this path with STATUS (repeatable)\n"
           "  --requests-log FILE    append \"METHOD target status\" for every request (no headers or\n"
           "                         bodies)\n"
           "  --reports-log FILE     append \"ROUTE <report JSON>\" for every accepted usage report\n"
           "\n"
           "Preset servers:\n"
           "  --preset-servers       accept TCP connections on the address and port of every server in\n"
           "                         the build's preset list and close them at once, as a server that\n"
           "                         is up does for the app's pings; a port another program holds is\n"
           "                         reported and skipped\n"
           "\n"
           "State:\n"
           "  --state FILE           keep the installations (their anonymous tokens and device\n"
           "                         secrets), the account's sessions (digests of their tokens only)\n"
           "                         and recent report nonces in FILE (owner-only), read at start and\n"
           "                         written after every change\n"
           "\n"
           "  --help                 this text\n";
}

}  // namespace zelk::cloudsim
