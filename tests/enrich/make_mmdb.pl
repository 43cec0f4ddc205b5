#!/usr/bin/perl
# Writes a small MaxMind DB file for tests: make_mmdb.pl OUT.mmdb SPEC.json
# SPEC: {"type": "Test-City", "types": {KEY: TYPE, ...}, "networks": {"192.0.2.0/24": {...}, ...}}
# TYPE is a MaxMind DB type name ("map", "utf8_string", "uint32") or ["array", TYPE]; keys not listed are text.
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my ($out, $spec_file) = @ARGV;
open(my $fh, '<:raw', $spec_file) or die "cannot read $spec_file: $!";
my $spec = JSON::PP->new->utf8->decode(do { local $/; <$fh> });
close $fh;
my %types = %{ $spec->{types} || {} };

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $spec->{type} || 'Test',
    languages             => ['en'],
    description           => { en => 'VelmoraKIST test database' },
    # Test networks sit in documentation ranges, which the writer leaves out by default.
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{ $_[0] } || 'utf8_string' },
);
while (my ($net, $data) = each %{ $spec->{networks} }) {
    $tree->insert_network($net, $data);
}
open(my $o, '>:raw', $out) or die "cannot write $out: $!";
$tree->write_tree($o);
close $o;
