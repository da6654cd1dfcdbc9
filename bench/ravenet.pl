#!/usr/bin/perl
# SPDX-License-Identifier: ISC
# The same pass as ravenet, in Perl through NDBM_File: a reference for speed.
#   perl ravenet.pl INPUT OUTPUT
use strict;
use warnings;
use Fcntl;
use NDBM_File;
use Sys::Hostname;

my ($in, $out) = @ARGV;
die "usage: ravenet.pl INPUT OUTPUT\n" unless defined $out;
tie(my %lookup, 'NDBM_File', $in, O_RDONLY, 0) or die "Unable to open input database $in\n";
tie(my %walk, 'NDBM_File', $in, O_RDONLY, 0) or die "Unable to open input database $in\n";
tie(my %rev, 'NDBM_File', $out, O_RDWR | O_CREAT | O_TRUNC, 0644) or die "Unable to open output database $out\n";

sub text { my ($s) = @_; $s =~ s/\0.*//s; $s =~ s/^\s+//; return $s }

while (my $key = each %walk) {
    my $value = $lookup{$key};
    next unless defined $value;
    $value = text($value);
    $key = text($key);
    next if $value =~ /[,|]/;
    my $colon = index($value, ':');
    next if $colon >= 0 && substr($value, $colon) ne ':include:';
    my $user;
    if ((my $at = index($value, '@')) >= 0) { $user = substr($value, 0, $at) }
    elsif ((my $bang = rindex($value, '!')) >= 0) { $user = substr($value, $bang + 1) }
    else { next }
    next if $key =~ /^(?:\@|QD_)/;
    my $found = $lookup{"$user\0"};
    my $back = defined $found && text($found) eq $key;
    $rev{"$value\0"} = ($back ? $user : $key) . "\0";
}
$rev{QD_LAST_MODIFIED} = sprintf('%010d', time);
$rev{QD_MASTER_NAME} = hostname();
untie %rev;
