%VORNFIT  Residual sum of squares of a linear model, for every row.
%
%   ResSS = vornfit(Y, Beta, X)
%   ResSS = vornfit(Y, Beta, X, n_threads)
%
%   Usage: ResSS = vornfit(Y, Beta, X [, n_threads])
%
%   Y          M x N single: M rows (e.g. voxels), N observations each
%              (e.g. subjects).
%   Beta       M x P single: the P model coefficients of each row.
%   X          N x P double: the design matrix.
%   n_threads  optional number of worker threads; default (or []): one per
%              block of 4096 rows, at most 256. Values below 1 mean 1. The
%              result never depends on it.
%
%   ResSS      M x 1 double, ResSS(i) = sum over j of
%              (Y(i,j) - sum over k of Beta(i,k) * X(j,k))^2, computed in
%              double precision, in the units of Y squared. Entries of X
%              equal to zero are skipped, not multiplied.
%
%   Example (one-sample t statistic of 20 subjects at 1000 voxels):
%     N = 20; Y = randn(1000, N, 'single') + 0.5;
%     X = ones(N, 1);
%     Beta = mean(Y, 2);                     % single, 1000 x 1
%     ResSS = vornfit(Y, Beta, X);           % double, 1000 x 1
%     t = double(Beta) ./ sqrt(ResSS / (N - 1) / N);
%
%   See also VORNMAP, VORNSTACK.

% This file holds the help text. When the compiled module sits in the same
% folder, the host calls the module and this body never runs.
function ResSS = vornfit(varargin) %#ok<STOUT,INUSD>
error('vorn:notCompiled', ['vornfit: the compiled module was not found beside vornfit.m ' ...
      '(%s). Build it with "make" (then addpath build/octave or build/matlab) or with ' ...
      'scripts/build_vorn.m, and put its folder on the path.'], fileparts(mfilename('fullpath')));
end
