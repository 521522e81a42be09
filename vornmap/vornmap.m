%VORNMAP  Exact Threshold-Free Cluster Enhancement (TFCE) of one map.
%
%   tfce = vornmap(t, E, H)
%   tfce = vornmap(t, E, H, calc_neg)
%   tfce = vornmap(t, E, H, calc_neg, faces)
%
%   Usage: tfce = vornmap(t, E, H [, calc_neg, faces])
%
%   t         the statistic map: a real single or double array.
%             Without faces it must be a 3-D volume (nx x ny x nz); each
%             voxel is connected to its 26 neighbours. With faces it holds
%             one value per mesh vertex, in any shape (row, column, ...).
%   E         extent exponent (dimensionless). Extent is counted in
%             elements (voxels or vertices), not in mm^3 or mm^2.
%             Usual values: 0.5 for volumes, 2/3 (or 1) for surfaces.
%   H         height exponent (dimensionless). Usual value: 2.
%   calc_neg  optional, default 1. Nonzero: negative values are enhanced
%             too, and get negative scores. 0: negative values get 0.
%             The value is truncated toward zero, so 0.5 means 0.
%   faces     optional F x 3 face list of 1-based vertex numbers (double,
%             single, int16, uint16, int32 or uint32). Two vertices are
%             neighbours when they are corners of one face. Empty ([])
%             means a volume.
%
%   tfce      the TFCE map, with t's size and class. For an element p with
%             value v > 0 it is the integral over h from 0 to v of
%             e(h)^E * h^H dh, where e(h) is the number of elements of the
%             connected part of {t >= h} that holds p. It is computed
%             exactly (no threshold steps), in single precision; a double
%             t gives the single-precision result widened to double.
%             Zeros and NaNs get 0. Units: (units of t)^(H+1) x elements^E.
%
%   Example (a 1-D strip of five vertices made of two triangles):
%     t = single([1 3 2 3 1]');
%     tfce = vornmap(t, 1, 1, 1, [1 2 3; 3 4 5])
%     % gives 2.5  9.5  7  9.5  2.5
%
%   Example (a volume):
%     t = zeros(20, 20, 20, 'single'); t(8:12, 8:12, 8:12) = 3;
%     tfce = vornmap(t, 0.5, 2);
%     % gives 100.6 inside the cube (125^0.5 * 3^3 / 3), 0 outside
%
%   See also VORNSTACK, VORNFIT.

% This file holds the help text. When the compiled module (vornmap.mex in
% Octave, vornmap.mexa64 / .mexw64 / .mexmaci64 / .mexmaca64 in MATLAB)
% sits in the same folder, the host calls the module and this body never
% runs.
function tfce = vornmap(varargin) %#ok<STOUT,INUSD>
error('vorn:notCompiled', ['vornmap: the compiled module was not found beside vornmap.m ' ...
      '(%s). Build it with "make" (then addpath build/octave or build/matlab) or with ' ...
      'scripts/build_vorn.m, and put its folder on the path.'], fileparts(mfilename('fullpath')));
end
