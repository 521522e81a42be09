% vorn example: a paired design, 8 subjects scanned under two conditions.
%
%   Each subject has a map under condition A and one under condition B on a
%   small volume; B is lower than A in one blob. Subjects differ a lot from
%   each other (a subject effect everywhere, larger than the condition's),
%   so a subject's two maps are exchangeable with each other, not with
%   another subject's. The design is the condition (+1 for A, -1 for B) and
%   one column per subject; the subjects are the exchangeability blocks and
%   the scheme is 'perm', so every rearrangement swaps the two conditions
%   of some subjects and nothing else: 2^8 = 256 of them, all used.
%
%   Swapping a subject's conditions flips the sign of its difference A - B,
%   so the study is the one-sample sign-flip study of the eight differences;
%   the script runs that too and checks that both give the same p-values.
%   It then checks that the blob is found and nothing far from it.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/paired.m"
%
% Settings: VORN_DEMO_SHORT=1 (or vorn_demo_short = 1 set before running)
% uses a smaller volume.

if exist('vorn_demo_short', 'var'), is_short = logical(vorn_demo_short);
else, is_short = any(strcmp(getenv('VORN_DEMO_SHORT'), {'1', 'true', 'yes'})); end
if is_short, dims = [20 20 10]; else, dims = [32 32 16]; end
rng(8);

% ---------------------------------------------------------------- data
n = 8;
[x, y, z] = ndgrid(1:dims(1), 1:dims(2), 1:dims(3));
centre = dims / 2;
dist = sqrt((x - centre(1)) .^ 2 + (y - centre(2)) .^ 2 + (z - centre(3)) .^ 2);
blob = exp(-dist(:) .^ 2 / (2 * (dims(1) / 6) ^ 2));         % where A > B
V = prod(dims);
subject = 3 * randn(1, n);                                   % subjects differ a lot
noise = randn(V, 2 * n);
kernel = ones(3, 3, 3) / 27;
for j = 1:2 * n                                              % smooth noise
  noise(:, j) = reshape(convn(reshape(noise(:, j), dims), kernel, 'same'), [], 1);
end
noise = noise ./ std(noise, 0, 1);
A = 10 + subject + 3 * blob + noise(:, 1:n);               % V x 8, subjects 1..8
B = 10 + subject + noise(:, n + 1:end);
Y = single([A B]);                                           % columns: A of 1..8, B of 1..8

% ---------------------------------------------------------------- the study
X = [[ones(n, 1); -ones(n, 1)] [eye(n); eye(n)]];            % condition, subjects
c = [1 zeros(1, n)];                                         % A - B
o = struct('blocks', [1:n 1:n]', 'scheme', 'perm', 'progress', false);
t0 = tic;
res = vornperm(Y, X, c, dims, o);
fprintf('vorn paired: %d voxels, %d subjects x 2 conditions, %d rearrangements (%s%s), %.1f s\n', ...
        V, n, res.n_perm, res.scheme, repmat(', all there are', 1, res.exhaustive), toc(t0));
sig = res.p_fwe < 0.05;
far = sig & blob < 0.01;
fprintf('  A - B: %d voxels at p(FWE) < 0.05, min p %.4f, %d of them far from the blob\n', ...
        nnz(sig), min(res.p_fwe), nnz(far));

% The same study as sign flips of the differences.
D = double(Y(:, 1:n)) - double(Y(:, n + 1:end));
flips = vornperm(single(D), ones(n, 1), 1, dims, struct('progress', false));
differ = nnz(abs(res.p_fwe - flips.p_fwe) > 1e-12);
fprintf('  the one-sample study of the differences (%d sign flips): p(FWE) differs at %d voxels\n', ...
        flips.n_perm, differ);

% ---------------------------------------------------------------- self-check
% The two studies' t maps agree to rounding, not always to the bit, so a
% voxel whose TFCE ties a null maximum may count it in one and not the
% other; allow a few such voxels.
if res.n_perm ~= 2 ^ n || ~res.exhaustive || ~any(sig & blob > 0.5) || any(far) ...
   || differ > V / 1000 || max(abs(res.p_fwe - flips.p_fwe)) > 2 / res.n_perm
  error('vorn:demo', 'vorn paired: the result is not what the simulation put in.');
end
fprintf('vorn paired: passed\n');
