%VORNSTACK  Exact TFCE of many maps on one geometry, on several threads.
%
%   tfce = vornstack(T, E, H, calc_neg, geom)
%   tfce = vornstack(T, E, H, calc_neg, geom, n_threads)
%
%   Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])
%
%   T          an N x B real single or double matrix: B maps of N elements,
%              one per column (for example one column per permutation).
%   E          extent exponent (dimensionless; extent counted in elements).
%              Usual values: 0.5 for volumes, 2/3 (or 1) for surfaces.
%   H          height exponent (dimensionless). Usual value: 2.
%   calc_neg   nonzero: negative values are enhanced too, with negative
%              scores; 0: they get 0. Truncated toward zero. Required.
%   geom       either the grid sizes [nx ny nz] of a volume, as a 1 x 3
%              double row with nx*ny*nz = N (26-connected voxels, element
%              index x + nx*(y + ny*z), i.e. T(:, c) = vol(:)), or an F x 3
%              face list of 1-based vertex numbers of a mesh of N vertices.
%              A 1 x 3 geom is always read as grid sizes, so a one-triangle
%              mesh cannot be given this way.
%   n_threads  optional number of worker threads; default (or []): one per
%              column, at most 256. Each worker needs about 69*N bytes of
%              scratch, so for large N give a count near the number of
%              cores. Values below 1 mean 1. The result never depends on it.
%
%   tfce       N x B, T's class: column c equals vornmap of column c, bit
%              for bit, with the same E, H, calc_neg and geometry.
%
%   Example (64 random maps on a 30 x 30 x 30 grid, 4 threads):
%     T = randn(27000, 64, 'single');
%     S = vornstack(T, 0.5, 2, 1, [30 30 30], 4);
%     max_per_map = max(S, [], 1);     % e.g. a permutation null
%
%   See also VORNMAP, VORNFIT.

% This file holds the help text. When the compiled module sits in the same
% folder, the host calls the module and this body never runs.
function tfce = vornstack(varargin) %#ok<STOUT,INUSD>
error('vorn:notCompiled', ['vornstack: the compiled module was not found beside vornstack.m ' ...
      '(%s). Build it with "make" (then addpath build/octave or build/matlab) or with ' ...
      'scripts/build_vorn.m, and put its folder on the path.'], fileparts(mfilename('fullpath')));
end
