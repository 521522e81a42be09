function [res, todo] = vornperm_gather(chunk_dir, K, out_file, study_file)
%VORNPERM_GATHER  Merge the K chunk files in CHUNK_DIR into one vornperm result.
%   res = vornperm_gather(chunk_dir, K [, out_file [, study_file]])
%   [res, todo] = vornperm_gather(chunk_dir, K [, out_file [, study_file]])
%
%   Loads CHUNK_DIR/chunk-0001-of-000K.mat ... and returns vornperm_merge of
%   them: the very result one vornperm call over all rearrangements gives.
%   With OUT_FILE, saves it there as res.
%
%   Every chunk is checked first. A file that does not load whole, holds no
%   vornperm result, or holds another range of rearrangements than chunk i
%   of K is damaged. Given STUDY_FILE (the .mat file the tasks read), a
%   chunk whose digest is not the study's (other data, design, settings or
%   seed) is damaged too; the study's digest comes from one rearrangement
%   of it, computed here. Without it, a chunk whose digest differs from
%   most chunks' is.
%
%   With one output, missing or damaged chunks are an error that names them
%   and the sbatch command that computes only those. With two, res is []
%   and todo lists them instead (empty when all are there), for the merge
%   job to submit again (vornperm_merge.sbatch).
  if nargin < 2
    error('vornperm_gather: usage: [res, todo] = vornperm_gather(chunk_dir, K [, out_file [, study_file]])');
  end
  want = [];
  n_perm = [];
  if nargin >= 4 && ~isempty(study_file)
    [want, n_perm] = study_digest(study_file);
  end
  parts = cell(1, K);
  missing = [];
  damaged = [];
  for i = 1:K
    name = fullfile(chunk_dir, sprintf('chunk-%04d-of-%04d.mat', i, K));
    if ~exist(name, 'file')
      missing(end + 1) = i; %#ok<AGROW>
      continue;
    end
    r = load_chunk(name);
    if isempty(r) || ~holds_chunk(r, i, K, n_perm)
      damaged(end + 1) = i; %#ok<AGROW>
      fprintf('chunk %d of %d is damaged (%s): it does not load as chunk %d''s result\n', i, K, name, i);
      continue;
    end
    parts{i} = r;
  end
  loaded = find(~cellfun(@isempty, parts));
  if isempty(want) && ~isempty(loaded)
    want = common_digest(parts(loaded));
  end
  for i = loaded
    if ~isequal(parts{i}.digest, want)
      damaged(end + 1) = i; %#ok<AGROW>
      parts{i} = [];
      fprintf('chunk %d of %d is of another study (its digest differs)\n', i, K);
    end
  end
  bad = sort([missing damaged]);
  res = [];
  if nargout >= 2
    todo = bad;
    if ~isempty(bad)
      return;
    end
  elseif ~isempty(bad)
    list = sprintf('%d,', bad);
    error('vornperm_gather: %d of %d chunks missing or damaged: %s. Compute only those with: sbatch --array=%s vornperm_array.sbatch', ...
          numel(bad), K, list(1:end - 1), list(1:end - 1));
  end
  res = vornperm_merge(parts);
  if nargin >= 3 && ~isempty(out_file)
    save(out_file, 'res', '-v7');
    fprintf('merged %d chunks (%d rearrangements) into %s\n', K, res.n_perm, out_file);
  end
end

function r = load_chunk(name)
  % A file cut short or damaged fails to load or loads without a result.
  r = [];
  try
    s = load(name, 'res');
    if isfield(s, 'res') && isstruct(s.res) && isfield(s.res, 'perms') && ...
       isfield(s.res, 'n_perm') && isfield(s.res, 'digest')
      r = s.res;
    end
  catch
    r = [];
  end
end

function ok = holds_chunk(r, i, K, n_perm)
  % Chunk i of K covers the i-th of K equal ranges of 1..n_perm, as
  % vornperm_task computes it.
  if isempty(n_perm)
    n_perm = double(r.n_perm);
  end
  first = floor((i - 1) * n_perm / K) + 1;
  last = floor(i * n_perm / K);
  ok = isequal(double(r.n_perm), n_perm) && isequal(double(r.perms(:).'), [first last]);
end

function d = common_digest(parts)
  % The digest most chunks carry (the first of them on a tie).
  ds = cellfun(@(r) r.digest, parts, 'UniformOutput', false);
  counts = cellfun(@(x) sum(cellfun(@(y) isequal(x, y), ds)), ds);
  [~, k] = max(counts);
  d = ds{k};
end

function [d, n_perm] = study_digest(study_file)
  % The digest of the study the tasks compute, and its number of
  % rearrangements (all of them when fewer exist), from its first one.
  s = load(study_file, 'Y', 'X', 'C', 'geom', 'opts');
  opts = s.opts;
  opts.perms = [1 1];
  opts.progress = false;
  r = vornperm(s.Y, s.X, s.C, s.geom, opts);
  d = r.digest;
  n_perm = double(r.n_perm);
end
