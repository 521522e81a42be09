%VORNPERM_MERGE  Merge the chunks of a vornperm study into the whole study.
%
%   res = vornperm_merge(parts)
%
%   Usage: res = vornperm_merge(parts)
%
%   parts  a cell array of vornperm results computed with opts.perms
%          ranges that together cover 1..n_perm exactly once, in any order,
%          on any machine, with any thread count.
%
%   res    exactly the result one vornperm call over 1..n_perm gives
%          (isequal, every field): the observed maps, the counts summed,
%          the null rows in order and every p-value recomputed from them.
%          The rearrangements kept are joined in order. With parts{1}.accel
%          'tail' the tail is fitted on the merged null (accel is not in
%          the digest: chunks made either way merge, and the first decides).
%
%   Refused, with a message that names the chunk or the range: chunks from
%   other data, design, contrasts, geometry, mask, settings or seed (their
%   digests differ), overlapping chunks, and missing rearrangements.
%
%   Example (two chunks of 1000 rearrangements, e.g. on two machines):
%     Y = randn(600, 12, 'single');  X = ones(12, 1);  geom = [10 10 6];
%     o = struct('n_perm', 1000, 'seed', 7);
%     o.perms = [1 500];    a = vornperm(Y, X, 1, geom, o);
%     o.perms = [501 1000]; b = vornperm(Y, X, 1, geom, o);
%     res = vornperm_merge({a, b});
%     isequal(res, vornperm(Y, X, 1, geom, struct('n_perm', 1000, 'seed', 7)))
%
%   See also VORNPERM.

% This file holds the help text. When the compiled module sits in the same
% folder, the host calls the module and this body never runs.
function res = vornperm_merge(varargin) %#ok<STOUT,INUSD>
error('vorn:notCompiled', ['vornperm_merge: the compiled module was not found beside ' ...
      'vornperm_merge.m (%s). Build it with "make" (then addpath build/octave or ' ...
      'build/matlab) or with scripts/build_vorn.m, and put its folder on the path.'], ...
      fileparts(mfilename('fullpath')));
end
