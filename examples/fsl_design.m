% vorn example: a study whose design comes from FSL's design files.
%
%   Two groups of 10 subjects and their age, on a small volume; group 1 is
%   higher than group 2 in one blob. The design, contrasts and F-test are
%   written as FSL's Glm writes them (design.mat, design.con with the
%   contrasts' names, design.fts), read back with vorn_read_vest, and run
%   by vornperm; each contrast's result is printed under its name. The
%   script then checks that what it read is what it wrote, that the blob is
%   found by the contrast group 1 > group 2 and by the F-test, and that
%   nothing is found by the other two (one-sided: group 2 > group 1, age),
%   which have no effect here.
%
% Run from the repository root, with the built modules on the path:
%   octave-cli --no-history --eval "addpath(fullfile(pwd, 'build', 'octave')); run examples/fsl_design.m"
%
% Settings: VORN_DEMO_SHORT=1 (or vorn_demo_short = 1 set before running)
% uses fewer permutations; VORN_DEMO_OUT the folder of the design files
% (default: a temporary one).

if exist('vorn_demo_short', 'var'), is_short = logical(vorn_demo_short);
else, is_short = any(strcmp(getenv('VORN_DEMO_SHORT'), {'1', 'true', 'yes'})); end
if is_short, n_perm = 500; else, n_perm = 5000; end
out = getenv('VORN_DEMO_OUT');
is_temp = isempty(out);
if is_temp, out = tempname(); end
out = fullfile(out, 'fsl_design');
if ~exist(out, 'dir'), mkdir(out); end
rng(12);

% ---------------------------------------------------------------- data
dims = [16 16 8];
n = 10;
[x, y, z] = ndgrid(1:dims(1), 1:dims(2), 1:dims(3));
dist = sqrt((x - 6) .^ 2 + (y - 8) .^ 2 + (z - 4) .^ 2);
blob = exp(-dist(:) .^ 2 / (2 * 2 ^ 2));
V = prod(dims);
age = round(20 + 40 * rand(2 * n, 1));
noise = randn(V, 2 * n);
kernel = ones(3, 3, 3) / 27;
for j = 1:2 * n
  noise(:, j) = reshape(convn(reshape(noise(:, j), dims), kernel, 'same'), [], 1);
end
noise = noise ./ std(noise, 0, 1);
Y = single(noise + 1.5 * blob * [ones(1, n) zeros(1, n)]);

% ---------------------------------------------------------------- FSL's files
X = [[ones(n, 1); zeros(n, 1)] [zeros(n, 1); ones(n, 1)] age - mean(age)];
C = [1 -1 0; -1 1 0; 0 0 1];
names = {'group 1 > group 2'; 'group 2 > group 1'; 'age'};
F = [1 1 0];
con = cell(1, 3);
for k = 1:3, con{k} = sprintf('/ContrastName%d\t%s', k, names{k}); end
% Each file as FSL's tools write one: headers, a blank line, /Matrix, then
% the rows in %e, each value followed by a tab.
files = {'design.mat', {sprintf('/NumWaves\t3'), sprintf('/NumPoints\t%d', 2 * n), ...
                        sprintf('/PPheights\t\t%e\t%e\t%e', max(X) - min(X))}, X; ...
         'design.con', [con {sprintf('/NumWaves\t3'), sprintf('/NumContrasts\t3'), ...
                             sprintf('/PPheights\t\t%e\t%e\t%e', 1, 1, 1)}], C; ...
         'design.fts', {sprintf('/NumWaves\t3'), sprintf('/NumContrasts\t1')}, F};
for i = 1:size(files, 1)
  fid = fopen(fullfile(out, files{i, 1}), 'w');
  fprintf(fid, '%s\n', files{i, 2}{:});
  fprintf(fid, '\n/Matrix\n');
  fprintf(fid, [repmat('%e\t', 1, size(files{i, 3}, 2)) '\n'], files{i, 3}.');
  fclose(fid);
end

% ---------------------------------------------------------------- the study
Xr = vorn_read_vest(fullfile(out, 'design.mat'));
[Cr, cnames] = vorn_read_vest(fullfile(out, 'design.con'));
Fr = vorn_read_vest(fullfile(out, 'design.fts'));
t0 = tic;
res = vornperm(Y, Xr, Cr, dims, struct('ftests', Fr, 'n_perm', n_perm, 'tail', 1, ...
                                         'progress', false));
fprintf('vorn fsl_design: %d voxels, 2 x %d subjects, design from %s, %d permutations, %.1f s\n', ...
        V, n, out, res.n_perm, toc(t0));
for k = 1:size(Cr, 1)
  fprintf('  contrast %d, %s: %d voxels at p(FWE) < 0.05, min p %.4f\n', k, cnames{k}, ...
          nnz(res.p_fwe(:, k) < 0.05), min(res.p_fwe(:, k)));
end
fprintf('  F-test 1 (contrasts 1 and 2): %d voxels at p(FWE) < 0.05, min p %.4f\n', ...
        nnz(res.f_p_fwe < 0.05), min(res.f_p_fwe));

% ---------------------------------------------------------------- checks
if max(abs(Xr(:) - X(:))) > 1e-5 * max(abs(X(:))) || ~isequal(Cr, C) || ~isequal(Fr, F) || ...
   ~isequal(cnames, names)
  error('fsl_design: the files read back differ from those written');
end
if nnz(res.p_fwe(:, 1) < 0.05 & blob > 0.5) == 0 || nnz(res.f_p_fwe < 0.05 & blob > 0.5) == 0
  error('fsl_design: the blob was not found');
end
if nnz(res.p_fwe(:, 2:3) < 0.05) > 0
  error('fsl_design: group 2 > group 1 or age, which have no effect, were found somewhere');
end
if is_temp, rmdir(fileparts(out), 's'); end
disp('fsl_design: checks passed');
