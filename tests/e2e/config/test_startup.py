"""A configuration or schema the proxy cannot use stops it at start-up with a message that names
the section, the setting and the value."""
import pytest

from conftest import ROOT, run

BAD_VALUES = [
    ("<poolsize>100</poolsize>", "<poolsize>abc</poolsize>",
     "section general, element : poolsize must be an integer, but it is given value abc"),
    ("<tls_verify>true</tls_verify>", "<tls_verify>maybe</tls_verify>",
     "tls_verify must be true or false, but it is given value maybe"),
    ("<trusted_proxies/>", "<trusted_proxies>10.0.0.300</trusted_proxies>",
     "trusted_proxies must be an IP range list (see manual), but it is given value 10.0.0.300"),
    ("<cportrange>443</cportrange>", "<cportrange>443-x</cportrange>",
     "element entry: cportrange must be a port range list (see manual)"),
    ("<maxdbuffer>2M</maxdbuffer>", "<maxdbuffer>4G</maxdbuffer>",
     "maxdbuffer must be a file size (for example 120, 10K, 1M), but it is given value 4G"),
    ("<keeptimeout>15</keeptimeout>", "<keeptimeout>99999999999</keeptimeout>",
     "keeptimeout must be an integer, but it is given value 99999999999"),
]


@pytest.mark.parametrize("good, bad, message", BAD_VALUES, ids=[b[1] for b in BAD_VALUES])
def test_bad_value_stops_start_up(binary, config_files, good, bad, message):
    section, config = config_files
    text = config.read_text()
    assert good in text
    config.write_text(text.replace(good, bad))
    result = run(binary, "-f", "-c", config, "-s", section)
    assert result.returncode != 0
    assert "flawed XML file, " in result.stdout and message in result.stdout
    # A user's mistake is refused plainly; the assertion path is for broken invariants.
    assert result.returncode == 1
    assert "the configuration cannot be used" in result.stderr
    assert "System Unstable" not in result.stdout


def test_schema_position_and_syntax_errors_stop_start_up(binary, config_files, workdir):
    section, config = config_files
    text = section.read_text()
    section.write_text(text.replace('<poolsize n="3">', '<poolsize n="9">'))
    result = run(binary, "-f", "-c", config, "-s", section)
    assert result.returncode != 0
    assert 'field 3 (poolsize): attribute n is "9", not its position' in result.stdout

    broken = workdir / "broken.xml"
    broken.write_text("<section><general>")
    result = run(binary, "-f", "-c", config, "-s", broken)
    assert result.returncode == 1
    assert "Error when parsing section.xml: " in result.stdout
    assert "Please correct errors in section.xml: " in result.stdout


def test_unreadable_configuration_stops_start_up(binary, config_files):
    section, config = config_files
    config.write_text("<filtrella><general>")
    result = run(binary, "-f", "-c", config, "-s", section)
    assert result.returncode == 1
    assert "the configuration cannot be used" in result.stderr
    assert "System Unstable" not in result.stdout


def test_check_option_names_every_fault_and_starts_nothing(binary, config_files):
    section, config = config_files
    result = run(binary, "-n", "-c", config, "-s", section)
    assert (result.returncode, result.stdout) == (0, "configuration OK\n")

    text = config.read_text()
    for good, bad, _ in BAD_VALUES[:3]:
        text = text.replace(good, bad)
    config.write_text(text)
    result = run(binary, "-n", "-c", config, "-s", section)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    for _, _, message in BAD_VALUES[:3]:
        assert sum(message in line for line in lines) == 1, result.stdout
    assert "configuration OK" not in result.stdout

    config.write_text("<filtrella><general>")
    result = run(binary, "-n", "-c", config, "-s", section)
    assert result.returncode == 1 and str(config) in result.stdout


FORWARD_RULE = ("<rule><enabled>true</enabled><proxy_host>127.0.0.1</proxy_host>"
                "<proxy_port>3129</proxy_port><forward_type>{kind}</forward_type>"
                "<protocols>{protocols}</protocols></rule>")
UNKNOWN_CHOICES = [
    ("http", "7", "section forward, element rule: protocols must be a list of strings among "
                  "these values : http,ftp,connect, but it is given value 7"),
    ("http", "htp,ftp", "protocols must be a list of strings among these values : "
                        "http,ftp,connect, but it is given value htp,ftp"),
    ("sock5", "http", "forward_type must be a string among these values : "
                      "http,socks4,socks5,connect, but it is given value sock5"),
]


@pytest.mark.parametrize("kind, protocols, message", UNKNOWN_CHOICES,
                         ids=[c[1] + "-" + c[0] for c in UNKNOWN_CHOICES])
def test_unknown_choice_is_named_and_refused(binary, config_files, kind, protocols, message):
    section, config = config_files
    text = config.read_text()
    rule = FORWARD_RULE.format(kind=kind, protocols=protocols)
    config.write_text(text.replace("</forward>", rule + "</forward>"))
    result = run(binary, "-n", "-c", config, "-s", section)
    assert result.returncode == 1, result.stdout
    assert message in result.stdout and "configuration OK" not in result.stdout
    result = run(binary, "-f", "-c", config, "-s", section)
    assert result.returncode == 1 and message in result.stdout

    # The names the lists hold, and an empty list, are taken.
    config.write_text(text.replace(
        "</forward>", FORWARD_RULE.format(kind="socks5", protocols="http,connect") +
        FORWARD_RULE.format(kind="http", protocols="") + "</forward>"))
    result = run(binary, "-n", "-c", config, "-s", section)
    assert (result.returncode, result.stdout) == (0, "configuration OK\n")
